/*
 * Runs webapi-host once per request as the user nobody, on a share tree that all tests of a suite
 * use together. Request is the way in for the others: StartAndWait sends "start" and hands the
 * task id to WaitForResult, which repeats "status" until the task has finished. Between these
 * separate processes a task lives on in the tree's task root, where WorkerOf finds its worker. The
 * tree is made before the first test and has to exist before any request.
 */
#include "e2e_fixture.h"

#include "host_process.h"
#include "proc_scan.h"
#include "task_record.h"
#include "wait_until.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace e2e {

std::unique_ptr<testkit::ShareTree> Md5EndToEnd::tree_;

void Md5EndToEnd::SetUpTestSuite() {
    tree_ = std::make_unique<testkit::ShareTree>(std::vector<std::string>{"nobody"});
    const std::string secret = tree_->AddShare("private", {"root"}) + "/secret.txt";
    std::ofstream(secret) << "secret";
    // Everyone may read the file itself, so a refusal has to come from the rights on the share and
    // not from the file's mode.
    chmod(secret.c_str(), 0644);
}

void Md5EndToEnd::SetUp() {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: every request switches to the user nobody";
    }
}

void Md5EndToEnd::TearDownTestSuite() { tree_.reset(); }

Answer Md5EndToEnd::Request(const std::string& method, const std::vector<std::string>& params,
                            int version) {
    std::vector<std::string> args = {
        "--user", "nobody", "--session", "e2e", "ZUVO.Tarnel.MD5", std::to_string(version), method};
    args.insert(args.end(), params.begin(), params.end());
    Answer answer = testkit::AnswerOf(RunHost(args, tree_->Settings()));
    // An error answer of the API still counts as a good run of the host, so tests of refusals pass
    // through here too. EXPECT is used because ASSERT cannot return from a function that has a
    // result.
    EXPECT_TRUE(answer.run.ok()) << answer.run.err;
    EXPECT_TRUE(answer.envelope.isObject())
        << "stdout: " << answer.run.out << "\nstderr: " << answer.run.err;
    return answer;
}

Json::Value Md5EndToEnd::StartAndWait(const std::string& filePathParam, int version) {
    const Answer started = Request("start", {"file_path=" + filePathParam}, version);
    const std::string taskId = started.data().get("taskid", "").asString();
    if (taskId.empty()) {
        ADD_FAILURE() << "start failed: " << started.run.out << started.run.err;
        // A null value lets the caller's lookups find nothing and fail as checks.
        return Json::Value();
    }
    return WaitForResult(taskId, version);
}

Json::Value Md5EndToEnd::WaitForResult(const std::string& taskId, int version) {
    Answer status;
    // Each poll is a whole run of the host. An answer without "finished" counts as not finished,
    // so a task that has vanished is noticed only when the 120 seconds are over.
    const bool finished = testkit::WaitUntil(
        [&] {
            status = Request("status", {"taskid=" + taskId}, version);
            return status.data().get("finished", false).asBool();
        },
        std::chrono::seconds(120), std::chrono::milliseconds(20));
    if (!finished) {
        ADD_FAILURE() << "task " << taskId << " never finished";
        return Json::Value();
    }
    return status.envelope;
}

const testkit::ShareTree& Md5EndToEnd::Tree() { return *tree_; }

int Md5EndToEnd::WorkerOf(const std::string& taskId) {
    return testkit::WorkerPid(tree_->TaskRoot(), "nobody", taskId);
}

int FindToolReading(const std::string& path) {
    const std::vector<std::string> tool = {"/usr/bin/openssl", "md5"};
    return testkit::FindProcessIf([&](pid_t pid) {
        // The whole argument list must match, so an openssl started in another way is passed over.
        // The path is the real one on disk, not the "/files/..." name used in requests.
        return testkit::ProcessArguments(pid) == tool && testkit::StandardInputOf(pid) == path;
    });
}

int ProcessGroupOf(int pid) {
    const int pgid = getpgid(pid);
    return pgid < 0 ? -1 : pgid;
}

}  // namespace e2e
