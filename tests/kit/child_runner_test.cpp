#include "child_runner.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <stdexcept>

namespace {

using testkit::ChildResult;
using testkit::RunInChild;

TEST(ChildRunner, ReturnsTheBodysOutputAndResult) {
    const ChildResult result = RunInChild([](std::string& output) {
        output = "pid " + std::to_string(getpid());
        return 3;
    });
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_EQ(result.signal, 0);
    EXPECT_NE(result.output, "pid " + std::to_string(getpid()));
    EXPECT_EQ(result.output.rfind("pid ", 0), 0u);
}

// Escaping, the exception would land in the child's copy of the test runner, which would go on
// to run the rest of the suite there and exit with its own code.
TEST(ChildRunner, AnExceptionEndsTheChildWithWhatWasThrown) {
    const ChildResult thrown = RunInChild([](std::string& output) -> int {
        output = "before ";
        throw std::runtime_error("boom");
    });
    EXPECT_EQ(thrown.exitCode, testkit::kChildThrew);
    EXPECT_EQ(thrown.output, "before threw: boom");

    const ChildResult odd = RunInChild([](std::string&) -> int { throw 7; });
    EXPECT_EQ(odd.exitCode, testkit::kChildThrew);
    EXPECT_EQ(odd.output, "threw something that is not a std::exception");
}

// A check that throws or dies must fail with a report, never pass or run the suite again.
TEST(ChildRunner, ACheckReportsWhatItReturnedOrHowTheChildEnded) {
    EXPECT_EQ(testkit::CheckInChild([] { return std::string(); }), "");
    EXPECT_EQ(testkit::CheckInChild([] { return std::string("ids differ"); }), "ids differ");
    EXPECT_EQ(testkit::CheckInChild([]() -> std::string { throw std::runtime_error("boom"); }),
              "threw: boom (the child ended with exit code 98)");
    EXPECT_EQ(testkit::CheckInChild([]() -> std::string {
                  raise(SIGKILL);
                  return "";
              }),
              " (the child ended with signal 9)");
}

TEST(ChildRunner, AStuckChildIsEndedByItsAlarm) {
    const ChildResult stuck = RunInChild(
        [](std::string&) {
            pause();
            return 0;
        },
        std::chrono::seconds(1));
    EXPECT_EQ(stuck.exitCode, -1);
    EXPECT_EQ(stuck.signal, SIGALRM);
}

TEST(ChildRunner, BecomesNobodyInTheChildOnly) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to switch identity";
    }
    const ChildResult result = RunInChild([](std::string& output) {
        if (!testkit::BecomeNobody()) {
            return 1;
        }
        output = std::to_string(geteuid());
        return 0;
    });
    ASSERT_EQ(result.exitCode, 0);
    EXPECT_NE(result.output, "0");
    EXPECT_EQ(geteuid(), 0u);
}

}  // namespace
