#include "answer.h"
#include "host_process.h"
#include "md5_api.h"
#include "reference_md5.h"
#include "share_tree.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// A body far larger than a pipe holds must neither hang the run nor cut the answer.
TEST(HostRunner, RunsACgiRequestWithALargeBody) {
    const std::string body = "x=" + std::string(1 << 20, 'y');
    const testkit::Answer answer = testkit::CgiAnswerOf(testkit::RunCgiHost(
        {{"GATEWAY_INTERFACE", "CGI/1.1"},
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

}  // namespace
