// scripts/serve limits the failed logins of one client address over all its connections: past
// the limit its credentials, the right ones too, are answered 429 unchecked within the minute,
// while another address logs in at once; many requests of one login at once are not many tries.
// The same for the machine's accounts over HTTPS and for a users file over plain HTTP on
// loopback.
#include "held_fifo.h"
#include "password_hash.h"
#include "process_run.h"
#include "serve_process.h"
#include "share_tree.h"
#include "system_account.h"
#include "wait_until.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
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
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to make an account and to serve its requests";
        }
        std::vector<std::string> args = {"--build", SERVE_BUILD_DIR};
        if (GetParam().pam) {
            // Only the PAM cases place the service, and they hold its lock: a users-file case that
            // placed it would remove it under a PAM case running beside it.
            service_ = std::make_unique<PlacedPamService>();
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

    // curl for the path with the password, from the loopback address; it prints the status, a
    // blank, and the Retry-After header's value.
    std::vector<std::string> LoginArguments(const std::string& password, const std::string& from,
                                            const std::vector<std::string>& more,
                                            const std::string& path) const {
        std::vector<std::string> argv = {
            "/usr/bin/curl", "-sS", "-o", "/dev/null",           "--max-time", "60",
            "--interface",   from,  "-u", user_ + ":" + password};
        argv.insert(argv.end(), {"-w", "%{http_code} %header{retry-after}"});
        if (GetParam().pam) {
            argv.insert(argv.end(), {"--cacert", tree_->Path("state/tls/cert.pem")});
        }
        argv.insert(argv.end(), more.begin(), more.end());
        const std::string scheme = GetParam().pam ? "https" : "http";
        argv.push_back(scheme + "://127.0.0.1:" + std::to_string(port_) + path);
        return argv;
    }
    // curl's own message, if it fails, is on standard error.
    testkit::Launch Login(const std::string& password, const std::string& from) const {
        testkit::Streams streams;
        streams.keepErr = true;
        return testkit::Launch(LoginArguments(password, from, {}, "/"), testkit::Environment(),
                               streams);
    }
    std::string Answer(const std::string& password, const std::string& from) const {
        const testkit::ProcessRun run = Login(password, from).Finish();
        EXPECT_TRUE(run.ok()) << run.out << run.err;
        return run.out;
    }

    // Declared first, so that it goes last, once serve has ended.
    std::unique_ptr<PlacedPamService> service_;
    std::unique_ptr<testkit::SystemAccount> account_;
    std::string user_;
    std::string password_;
    std::unique_ptr<testkit::ShareTree> tree_;
    std::unique_ptr<ServeProcess> serve_;
    int port_ = 0;
};

TEST_P(ServeScriptLoginLimit, PastTheLimitAnAddressIsRefusedEvenTheRightPasswordAndOthersAreNot) {
    // Each on a connection of its own, all at once, as a client of many connections tries them.
    std::vector<testkit::Launch> tries;
    for (int attempt = 0; attempt < kFailedLoginsPerMinute + 4; ++attempt) {
        tries.push_back(Login("wrong-" + std::to_string(attempt), "127.0.0.1"));
    }
    int checked = 0;
    for (testkit::Launch& attempt : tries) {
        const testkit::ProcessRun run = attempt.Finish();
        ASSERT_TRUE(run.ok()) << run.out << run.err;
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

// Client sockets connected to the loopback port, as /proc/net/tcp lists them.
int ConnectionsTo(int port) {
    std::ifstream table("/proc/net/tcp");
    std::array<char, 32> remote{};
    std::snprintf(remote.data(), remote.size(), "0100007F:%04X", port);
    int count = 0;
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string slot, local, peer, state;
        fields >> slot >> local >> peer >> state;
        count += peer == remote.data() && state == "01" ? 1 : 0;
    }
    return count;
}

// A script's requests at once, before any of them was answered, carry one login that the server
// has not seen yet: they are one try, not one each.
TEST_P(ServeScriptLoginLimit, ManyRequestsAtOnceOfOneLoginNotSeenYetAllPass) {
    // Each a POST whose body waits in the FIFO, so that none is answered before all came.
    testkit::HeldFifo body(tree_->Path("body"));
    testkit::Streams streams;
    streams.input = tree_->Path("body");
    std::vector<testkit::Launch> requests;
    for (int request = 0; request < kFailedLoginsPerMinute + 4; ++request) {
        requests.emplace_back(
            LoginArguments(password_, "127.0.0.1",
                           {"--http1.1", "-T", "-", "-X", "POST", "-H", "Expect:", "-H",
                            "Content-Type: application/x-www-form-urlencoded"},
                           "/webapi/entry.cgi"),
            testkit::Environment(), streams);
    }
    EXPECT_TRUE(
        testkit::WaitUntil([&] { return ConnectionsTo(port_) >= kFailedLoginsPerMinute + 4; },
                           std::chrono::seconds(30), std::chrono::milliseconds(10)));
    body.Release();
    for (testkit::Launch& request : requests) {
        const testkit::ProcessRun run = request.Finish();
        ASSERT_TRUE(run.ok());
        EXPECT_EQ(run.out.substr(0, 3), "200") << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Logins, ServeScriptLoginLimit,
                         ::testing::Values(LoginCase{"PamOverHttps", true},
                                           LoginCase{"UsersFileOverHttp", false}),
                         [](const auto& testInfo) { return testInfo.param.name; });

}  // namespace
