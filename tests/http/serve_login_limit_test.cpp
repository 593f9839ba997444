// scripts/serve limits the failed logins of one client address over all its connections: past
// the limit its credentials, the right ones too, are answered 429 unchecked within the minute,
// while another address logs in at once. The same for the machine's accounts over HTTPS and for
// a users file over plain HTTP on loopback.
#include "password_hash.h"
#include "process_run.h"
#include "serve_process.h"
#include "share_tree.h"
#include "system_account.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

// serve's figure: failed logins of one client address in a sliding minute.
constexpr int kFailedLoginsPerMinute = 10;

struct LoginCase {
    const char* name;
    bool pam;  // the machine's accounts over HTTPS; else a users file over plain HTTP
};

void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

class ServeScriptLoginLimit : public ::testing::TestWithParam<LoginCase> {
protected:
    static void SetUpTestSuite() { service_ = std::make_unique<PlacedPamService>(); }
    static void TearDownTestSuite() { service_.reset(); }

    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to make an account and to serve its requests";
        }
        std::vector<std::string> args = {"--build", SERVE_BUILD_DIR};
        if (GetParam().pam) {
            account_ = std::make_unique<testkit::SystemAccount>("limit-pass-1");
            user_ = account_->name();
            password_ = account_->password();
            tree_ = std::make_unique<testkit::ShareTree>(std::vector<std::string>{user_});
            args.insert(args.end(), {"--pam", "--tls", "--shares", tree_->SharesFile(), "--state",
                                     tree_->Path("state")});
        } else {
            user_ = "nobody";
            password_ = "limit-pass-2";
            tree_ = std::make_unique<testkit::ShareTree>(std::vector<std::string>{user_});
            std::ofstream(tree_->Path("users"))
                << user_ << ":" << testkit::PasswordHash("-6", password_) << "\n";
            args.insert(args.end(), {"--users", tree_->Path("users"), "--shares",
                                     tree_->SharesFile(), "--state", tree_->Path("state")});
        }
        serve_ = StartServe(args, {{"ZUVO_TASK_ROOT", tree_->TaskRoot()}}, port_);
        ASSERT_TRUE(serve_->started()) << "status " << serve_->exitStatus();
    }

    // curl for the page with the password, from the loopback address; prints the status, a
    // blank, and the Retry-After header's value.
    testkit::Launch Login(const std::string& password, const std::string& from) const {
        const std::string scheme = GetParam().pam ? "https" : "http";
        std::vector<std::string> argv = {"/usr/bin/curl",
                                         "-sS",
                                         "-o",
                                         "/dev/null",
                                         "--max-time",
                                         "60",
                                         "--interface",
                                         from,
                                         "-u",
                                         user_ + ":" + password,
                                         "-w",
                                         "%{http_code} %header{retry-after}"};
        if (GetParam().pam) {
            argv.insert(argv.end(), {"--cacert", tree_->Path("state/tls/cert.pem")});
        }
        argv.push_back(scheme + "://127.0.0.1:" + std::to_string(port_) + "/");
        return testkit::Launch(argv, testkit::Environment());
    }
    std::string Answer(const std::string& password, const std::string& from) const {
        const testkit::ProcessRun run = Login(password, from).Finish();
        EXPECT_TRUE(run.ok()) << run.out;
        return run.out;
    }

    static std::unique_ptr<PlacedPamService> service_;
    std::unique_ptr<testkit::SystemAccount> account_;
    std::string user_;
    std::string password_;
    std::unique_ptr<testkit::ShareTree> tree_;
    std::unique_ptr<ServeProcess> serve_;
    int port_ = 0;
};

std::unique_ptr<PlacedPamService> ServeScriptLoginLimit::service_;

TEST_P(ServeScriptLoginLimit, PastTheLimitAnAddressIsRefusedEvenTheRightPasswordAndOthersAreNot) {
    // Each on a connection of its own, all at once, as a client of many connections tries them.
    std::vector<testkit::Launch> tries;
    for (int attempt = 0; attempt < kFailedLoginsPerMinute + 4; ++attempt) {
        tries.push_back(Login("wrong-" + std::to_string(attempt), "127.0.0.1"));
    }
    int checked = 0;
    for (testkit::Launch& attempt : tries) {
        const testkit::ProcessRun run = attempt.Finish();
        ASSERT_TRUE(run.ok());
        const std::string status = run.out.substr(0, 3);
        EXPECT_TRUE(status == "401" || status == "429") << run.out;
        checked += status == "401" ? 1 : 0;
    }
    // Each 401 is a password that was checked.
    EXPECT_LE(checked, kFailedLoginsPerMinute);

    const std::string refused = Answer(password_, "127.0.0.1");
    EXPECT_EQ(refused.substr(0, 3), "429") << "the right password was checked past the limit";
    const int retryAfter = refused.size() > 4 ? std::stoi(refused.substr(4)) : 0;
    EXPECT_GE(retryAfter, 1) << refused;
    EXPECT_LE(retryAfter, 60) << refused;

    EXPECT_EQ(Answer(password_, "127.0.0.2").substr(0, 3), "200");
    EXPECT_EQ(Answer(password_, "127.0.0.1").substr(0, 3), "429")
        << "a success elsewhere let it in";
}

INSTANTIATE_TEST_SUITE_P(Logins, ServeScriptLoginLimit,
                         ::testing::Values(LoginCase{"PamOverHttps", true},
                                           LoginCase{"UsersFileOverHttp", false}),
                         [](const auto& testInfo) { return testInfo.param.name; });

}  // namespace
