/*
 * Checks finding processes by command line and by standard input, and the polling helper the other
 * tests wait with. Each finder test launches a real sleep, waits until its arguments show, looks
 * it up, then kills it and calls Finish before expecting the lookups to fail. The two sleeps use
 * different durations, so their command lines can't be mistaken for each other.
 */
#include "proc_scan.h"
#include "process_run.h"
#include "scratch_dir.h"
#include "wait_until.h"

#include <gtest/gtest.h>

#include <signal.h>

namespace {

TEST(ProcessFinder, FindsARunningProcessByItsWholeCommandLine) {
    const std::vector<std::string> argv = {"/bin/sleep", "31.4159"};
    testkit::Launch sleeper(argv, testkit::Environment());
    // Until exec takes effect, a forked child still shows its parent's command line, so an
    // immediate lookup could miss it.
    ASSERT_TRUE(testkit::WaitUntil([&] { return testkit::ProcessArguments(sleeper.pid()) == argv; },
                                   std::chrono::seconds(10)));
    EXPECT_EQ(testkit::FindProcess(argv), sleeper.pid());
    // "31.415" is a prefix of the real argument "31.4159", so a lookup that matched prefixes would
    // fail here.
    EXPECT_EQ(testkit::FindProcess({"/bin/sleep", "31.415"}), -1);
    EXPECT_TRUE(testkit::ChildRuns(getpid()));

    // Kept for the lookups made after Finish, when the process has been killed and its status
    // collected.
    const pid_t pid = sleeper.pid();
    kill(pid, SIGKILL);
    const testkit::ProcessRun run = sleeper.Finish();
    EXPECT_TRUE(WIFSIGNALED(run.status));
    EXPECT_EQ(testkit::FindProcess(argv), -1);
    EXPECT_TRUE(testkit::ProcessArguments(pid).empty());
}

TEST(ProcessFinder, FindsAProcessByWhatItReads) {
    const ScratchDir scratch;
    const std::string input = scratch.Write("input name with blanks", "x");
    const std::vector<std::string> argv = {"/bin/sleep", "27.1828"};
    testkit::Launch sleeper(argv, testkit::Environment(), testkit::Streams{input});
    ASSERT_TRUE(testkit::WaitUntil([&] { return testkit::ProcessArguments(sleeper.pid()) == argv; },
                                   std::chrono::seconds(10)));
    EXPECT_EQ(testkit::StandardInputOf(sleeper.pid()), input);
    // sleep reads nothing from its input, so the offset stays at the start of the file.
    EXPECT_EQ(testkit::StandardInputOffsetOf(sleeper.pid()), 0);
    const auto readsInput = [&](pid_t pid) { return testkit::StandardInputOf(pid) == input; };
    EXPECT_EQ(testkit::FindProcessIf(readsInput), sleeper.pid());

    const pid_t pid = sleeper.pid();
    kill(pid, SIGKILL);
    sleeper.Finish();
    EXPECT_EQ(testkit::FindProcessIf(readsInput), -1);
    EXPECT_EQ(testkit::StandardInputOf(pid), "");
    EXPECT_EQ(testkit::StandardInputOffsetOf(pid), -1);
}

TEST(WaitUntil, ReturnsOnceTheConditionHoldsAndFalseAtTheDeadline) {
    int asked = 0;
    EXPECT_TRUE(testkit::WaitUntil([&] { return ++asked == 3; }, std::chrono::seconds(10),
                                   std::chrono::milliseconds(1)));
    // The condition holds on the third call and must not be asked again after that.
    EXPECT_EQ(asked, 3);

    const auto begin = testkit::Clock::now();
    EXPECT_FALSE(testkit::WaitUntil([] { return false; }, std::chrono::milliseconds(50)));
    EXPECT_GE(testkit::Clock::now() - begin, std::chrono::milliseconds(50));
}

}  // namespace
