/*
 * Runs the API host end to end, first as a bare CGI process and then through Md5Api against shares
 * in a temporary ShareTree. The tree's Settings() go into each Md5Api as its environment, so the
 * tree must exist before the API object. Tasks are started by share path, waited for by id, and
 * their digests compared with ones computed apart from the API. The tests that use a ShareTree
 * need root, because requests switch to another user.
 */
#include "answer.h"
#include "host_process.h"
#include "md5_api.h"
#include "reference_md5.h"
#include "share_tree.h"
#include "task_record.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace {

using namespace std::chrono_literals;

// A body far larger than a pipe holds must neither hang the run nor cut the answer.
TEST(HostRunner, RunsACgiRequestWithALargeBody) {
    // The body is 2 + 1048576 bytes, and CONTENT_LENGTH is taken from it, so the host is told the
    // exact size.
    const std::string body = "x=" + std::string(1 << 20, 'y');
    const testkit::Answer answer = testkit::CgiAnswerOf(
        testkit::RunCgiHost({{"GATEWAY_INTERFACE", "CGI/1.1"},
                             {"REQUEST_METHOD", "POST"},
                             {"QUERY_STRING", "api=ZUVO.Tarnel.MD5&version=2&method=status"},
                             {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                             {"CONTENT_LENGTH", std::to_string(body.size())}},
                            body));
    EXPECT_TRUE(answer.run.ok()) << answer.run.err;
    EXPECT_TRUE(answer.envelope.isObject()) << answer.run.out;
    EXPECT_GT(answer.code(), 0) << answer.run.out;
}

TEST(HostRunner, AShareTreeServesRequestsAsItsUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: requests switch to the user nobody";
    }
    const testkit::ShareTree tree({"nobody"});
    const std::string real = tree.MakeRandomFile("deep/er/random.bin", 300000, 7);
    tree.MakeFile("deep/small.txt", "abc");
    const testkit::Md5Api api("nobody", testkit::Environment(tree.Settings()));

    EXPECT_EQ(api.Floor().code(), 101);
    const std::string id = api.Start(tree.SharePath("deep/er/random.bin"));
    EXPECT_EQ(api.WaitFinished(id, 60s, 10ms).get("md5", "").asString(),
              testkit::ReferenceMd5(real));
    EXPECT_EQ(api.WaitFinished(api.Start(tree.SharePath("deep/small.txt")), 60s, 0ms)
                  .get("md5", "")
                  .asString(),
              testkit::Md5OfText("abc"));
}

// An added share is listed for its own users only, and a record names the task's worker.
TEST(HostRunner, AnAddedShareServesItsUsersOnly) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: requests switch to other users";
    }
    testkit::ShareTree tree({"nobody"});
    const std::string secret = tree.AddShare("private", {"root"}) + "/secret.txt";
    std::ofstream(secret) << "secret";
    // Sets the mode whatever the umask, so the file's own permission bits let nobody read it and
    // do not explain the 407 below.
    ASSERT_EQ(chmod(secret.c_str(), 0644), 0);
    // Nothing here opens the FIFO for writing, so a blocking open for reading waits. The task is
    // then still unfinished when its record and worker are looked up, until Stop ends it.
    tree.MakeFifo("never.fifo");
    const testkit::Md5Api nobody("nobody", testkit::Environment(tree.Settings()));
    const testkit::Md5Api root("root", testkit::Environment(tree.Settings()));

    EXPECT_EQ(nobody.Call("start", {"file_path=/private/secret.txt"}).code(), 407);
    EXPECT_EQ(root.WaitFinished(root.Start("/private/secret.txt"), 60s, 10ms)["md5"],
              testkit::Md5OfText("secret"));
    const std::string id = nobody.Start(tree.SharePath("never.fifo"));
    EXPECT_TRUE(testkit::TaskRecord(tree.TaskRoot(), "nobody", id).isObject());
    EXPECT_GT(testkit::WorkerPid(tree.TaskRoot(), "nobody", id), 1);
    // The same id looked up under another user gives -1, because the task was started by nobody.
    EXPECT_EQ(testkit::WorkerPid(tree.TaskRoot(), "root", id), -1);
    EXPECT_TRUE(nobody.Stop(id).success());
}

}  // namespace
