// scripts/serve limits the failed logins of one client address over all its connections: past
// the limit its credentials, the right ones too, are answered 429 unchecked within the minute,
// while another address logs in at once; many requests of one login at once are not many tries.
// The same for the machine's accounts over HTTPS and for a users file over plain HTTP on
// loopback. A changed password takes effect within serve's bound of its password cache.
#include "held_fifo.h"
#include "password_hash.h"
#include "process_run.h"
#include "serve_process.h"
#include "share_tree.h"
#include "system_account.h"
#include "wait_until.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// serve's figure: failed logins of one client address in a sliding minute.
constexpr int kFailedLoginsPerMinute = 10;
// serve's bound: a changed or removed password takes effect within it.
constexpr std::chrono::seconds kPasswordChangeTakesEffect(20);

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

// Once the old password was seen, the new one is refused while lighttpd keeps the old. Tried
// again every few seconds from one address, as a person retypes it, it never reaches the limit
// of failed logins; past the bound it logs in and the old one no longer does.
TEST_P(ServeScriptLoginLimit, AChangedPasswordTakesEffectWithinItsBound) {
    ASSERT_EQ(Answer(password_, "127.0.0.1").substr(0, 3), "200");
    const std::string changed = "limit-changed-3";
    if (GetParam().pam) {
        std::ofstream(tree_->Path("chpasswd")) << user_ << ":" << changed << "\n";
        testkit::Streams streams;
        streams.input = tree_->Path("chpasswd");
        ASSERT_TRUE(testkit::Run({"/usr/sbin/chpasswd"}, testkit::Environment(), streams).ok());
    } else {
        // Written beside and renamed, so that lighttpd never reads half a file.
        std::ofstream(tree_->Path("users.new"))
            << user_ << ":" << testkit::PasswordHash("-6", changed) << "\n";
        ASSERT_EQ(std::rename(tree_->Path("users.new").c_str(), tree_->Path("users").c_str()), 0);
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point change = Clock::now();
    const Clock::time_point bound = change + kPasswordChangeTakesEffect;

    std::string tries;  // seconds after the change, and the answer
    bool loggedIn = false;
    while (!loggedIn && Clock::now() < bound) {
        const std::string answer = Answer(changed, "127.0.0.3");
        tries +=
            std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - change).count()) +
            " s: " + answer + "; ";
        loggedIn = answer.substr(0, 3) == "200";
        if (!loggedIn) {
            std::this_thread::sleep_until(std::min(bound, Clock::now() + std::chrono::seconds(3)));
        }
    }
    EXPECT_EQ(tries.find("429"), std::string::npos) << "the new password locked out: " << tries;

    std::this_thread::sleep_until(bound + std::chrono::milliseconds(500));
    EXPECT_NE(Answer(password_, "127.0.0.4").substr(0, 3), "200")
        << "the old password still logs in past the bound";
    EXPECT_TRUE(loggedIn || Answer(changed, "127.0.0.5").substr(0, 3) == "200")
        << "the new password still refused past the bound: " << tries;
}

INSTANTIATE_TEST_SUITE_P(Logins, ServeScriptLoginLimit,
                         ::testing::Values(LoginCase{"PamOverHttps", true},
                                           LoginCase{"UsersFileOverHttp", false}),
                         [](const auto& testInfo) { return testInfo.param.name; });

}  // namespace
