/*
 * Tests two helpers: one splits a process's stat line into the fields from its state on, the other
 * looks up a process's start time by pid. The first runs on fixed strings, the second on real
 * processes: the test itself and a child that has already ended.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "zuvo_posix/process_start.h"

namespace {

using zuvo::posix::ProcessLook;

// A command name may hold blanks and ")" of its own: the fields start after its last ")".
TEST(ProcessStat, FieldsStartAfterTheLastParenthesisOfTheName) {
    struct Case {
        const char* stat;
        bool parsed;
        std::vector<std::string> fields;
    };
    // In the second case a cut at the first ")" would leave "b (c)) R 7"; only the last one leaves
    // R and 7.
    const Case cases[] = {
        {"42 (sleep) S 1 42", true, {"S", "1", "42"}},
        {"42 (a) b (c)) R 7", true, {"R", "7"}},
        {"42 (two words) Z", true, {"Z"}},
        {"42 (cut", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stat);
        std::vector<std::string> fields;
        EXPECT_EQ(zuvo::posix::StatFieldsFromState(c.stat, fields), c.parsed);
        if (c.parsed) {
            EXPECT_EQ(fields, c.fields);
        }
    }
}

TEST(ProcessStat, AProcessKeepsItsStartTimeAndAnEndedOneIsGone) {
    std::uint64_t first = 0;
    std::uint64_t again = 0;
    ASSERT_EQ(zuvo::posix::LookUpProcess(getpid(), first), ProcessLook::Running);
    ASSERT_EQ(zuvo::posix::LookUpProcess(getpid(), again), ProcessLook::Running);
    EXPECT_EQ(first, again);
    EXPECT_GT(first, 0u);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(0);
    }
    // waitpid must come first: until it collects the child, the ended process still holds its pid
    // as a zombie.
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::uint64_t start = 0;
    EXPECT_EQ(zuvo::posix::LookUpProcess(child, start), ProcessLook::Gone);
    EXPECT_EQ(zuvo::posix::LookUpProcess(0, start), ProcessLook::Gone);
}

}  // namespace
