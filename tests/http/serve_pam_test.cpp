// scripts/serve --pam: the machine's own accounts log in with their passwords, checked by the PAM
// service zuvo-serve, each request runs as its account, and a wrong password is answered slowly
// and logged without it.
#include "curl_exchange.h"
#include "http_fixture.h"
#include "process_run.h"
#include "read_file.h"
#include "reference_md5.h"
#include "serve_process.h"
#include "share_tree.h"
#include "system_account.h"
#include "wait_until.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>

namespace {

// Each test gets its own account, share tree and running server, so the logs, ports and failed
// logins of one test don't reach the next. Only the PAM service file is shared by the whole suite.
class ServeScriptPam : public ::testing::Test {
protected:
    // Placed before the first test, ahead of the root check in SetUp; without root the constructor
    // places nothing, so the tests can still skip.
    static void SetUpTestSuite() { service_ = std::make_unique<PlacedPamService>(); }
    static void TearDownTestSuite() { service_.reset(); }

    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to make an account and to check its password";
        }
        // The account comes first because the share tree is made for its name, and the server is
        // then given the tree's files.
        account_ = std::make_unique<testkit::SystemAccount>("pam-pass-1");
        tree_ = std::make_unique<testkit::ShareTree>(std::vector<std::string>{account_->name()});
        serve_ = StartServe({"--pam", "--tls", "--shares", tree_->SharesFile(), "--state",
                             tree_->Path("state"), "--build", SERVE_BUILD_DIR},
                            {{"ZUVO_TASK_ROOT", tree_->TaskRoot()}}, port_);
        ASSERT_TRUE(serve_->started()) << "status " << serve_->exitStatus();
    }

    // Sends the query over HTTPS as the account with the given password, right or wrong. The
    // certificate curl trusts lies in the server's state folder, so this works only once serve has
    // started.
    testkit::CurlAnswer Get(const std::string& query, const std::string& password) const {
        return testkit::CurlExchange(
            "https://127.0.0.1:" + std::to_string(port_) + "/webapi/entry.cgi?" + query,
            {"--cacert", tree_->Path("state/tls/cert.pem"), "-u",
             account_->name() + ":" + password});
    }

    static std::unique_ptr<PlacedPamService> service_;
    // Members are destroyed in reverse order: the server ends first, then its share tree goes, and
    // the account last, when no request can still be running as it.
    std::unique_ptr<testkit::SystemAccount> account_;
    std::unique_ptr<testkit::ShareTree> tree_;
    std::unique_ptr<ServeProcess> serve_;
    // Filled in by StartServe, which may try more than one port; Get builds its address from it.
    int port_ = 0;
};

std::unique_ptr<PlacedPamService> ServeScriptPam::service_;

TEST_F(ServeScriptPam, AnAccountLogsInWithItsPasswordAndItsRequestsRunAsIt) {
    // The lines serve printed up to and including its "Serving " line; the login notice has to be
    // the very first.
    const std::vector<std::string>& lines = serve_->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(),
              "logins: this machine's accounts and their passwords, checked by PAM (service "
              "zuvo-serve); each may list what " +
                  tree_->SharesFile() + " names for it");

    const std::string digest = ReferenceMd5(tree_->MakeFile("own.txt", "the account's file\n"));
    const testkit::CurlAnswer started =
        Get("api=ZUVO.Tarnel.MD5&version=1&method=start&file_path=" + tree_->SharePath("own.txt"),
            account_->password());
    ASSERT_TRUE(started.run.ok()) << started.run.err;
    const std::string taskId =
        ParseAnswer(started.response).envelope["data"].get("taskid", "").asString();
    // Without an id the poll below could not match and would run its full 60 seconds.
    ASSERT_FALSE(taskId.empty()) << started.response.body;
    // Until the task is done the answer has no matching md5; a missing field reads as an empty
    // string, which never equals the digest, so the poll goes on.
    EXPECT_TRUE(testkit::WaitUntil(
        [&] {
            const testkit::CurlAnswer status =
                Get("api=ZUVO.Tarnel.MD5&version=1&method=status&taskid=" + taskId,
                    account_->password());
            return ParseAnswer(status.response).envelope["data"].get("md5", "").asString() ==
                   digest;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50)));

    // The task store keeps each user's records in a folder that user owns.
    struct stat info {};
    const std::string record =
        tree_->TaskRoot() + "/zuvo-tasks-" + account_->name() + "/" + taskId + ".json";
    ASSERT_EQ(stat(record.c_str(), &info), 0) << record;
    EXPECT_EQ(info.st_uid, account_->uid());
}

// Counts overlapping matches too, as each search resumes one character after the last hit: "aa" is
// found twice in "aaa".
std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

TEST_F(ServeScriptPam, AWrongPasswordIsRefusedSlowlyAndLoggedWithoutIt) {
    const std::string wrong = "not-the-pam-pass";
    for (int attempt = 0; attempt < 3; ++attempt) {
        const testkit::CurlAnswer refused =
            Get("api=ZUVO.Tarnel.MD5&version=1&method=status&taskid=0", wrong);
        ASSERT_TRUE(refused.run.ok()) << refused.run.err;
        EXPECT_EQ(refused.response.status, 401);
        // lighttpd holds back each failed login's answer; no ceiling is checked here.
        EXPECT_GE(refused.run.seconds, 0.5) << "attempt " << attempt;
    }
    const std::string log = testkit::ReadFile(tree_->Path("state/run/error.log"));
    // The logged user name shows that the failures did reach this log; without it, the check for
    // the password's absence would also pass on an empty file.
    EXPECT_NE(log.find("username: " + account_->name()), std::string::npos) << log;
    EXPECT_EQ(log.find(wrong), std::string::npos) << log;
}

// PAM's own delay after a failure would sleep in lighttpd's one thread: every other login
// waited behind the failures of one client.
TEST_F(ServeScriptPam, FailedLoginsHoldUpNoOneElse) {
    const std::string errorLog = tree_->Path("state/run/error.log");
    const std::string failure = "username: " + account_->name();
    // Counted before the failing logins start, so that the wait below reacts to one of them and
    // not to an earlier entry.
    const std::size_t before = Occurrences(testkit::ReadFile(errorLog), failure);
    // All three run at once and are collected only at the end, so the good login below competes
    // with them.
    std::vector<testkit::Launch> failing;
    for (int attempt = 0; attempt < 3; ++attempt) {
        failing.emplace_back(
            std::vector<std::string>{"/usr/bin/curl", "-sS", "-o", "/dev/null", "--cacert",
                                     tree_->Path("state/tls/cert.pem"), "-u",
                                     account_->name() + ":wrong-" + std::to_string(attempt),
                                     "https://127.0.0.1:" + std::to_string(port_) + "/"},
            testkit::Environment());
    }
    // One new entry is enough: it shows the server has begun on the failures, while others may
    // still be ahead of the good login. Waiting for all three could let the queue drain first.
    ASSERT_TRUE(testkit::WaitUntil(
        [&] { return Occurrences(testkit::ReadFile(errorLog), failure) > before; },
        std::chrono::seconds(30), std::chrono::milliseconds(10)));

    // Stalled, it would wait out PAM's 2 s for each of the checks still ahead of it, 10 s or
    // more; served, a password check takes well under a second.
    const testkit::CurlAnswer served =
        Get("api=ZUVO.Tarnel.MD5&version=1&method=status&taskid=0", account_->password());
    EXPECT_EQ(served.response.status, 200);
    EXPECT_LT(served.run.seconds, 3.0) << "the right password waited behind the wrong ones";
    // curl ends with success on a 401 as it is run without --fail, so this checks that each wrong
    // login got an answer, not that it was let in.
    for (testkit::Launch& attempt : failing) {
        EXPECT_TRUE(attempt.Finish().ok());
    }
}

}  // namespace
