#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>

#include "vlb_support.h"

namespace {

// A child that waits for signals; as a group leader or in the test's own group.
pid_t SpawnSleeper(bool leadsGroup) {
    pid_t child = fork();
    if (child == 0) {
        if (leadsGroup) {
            setpgid(0, 0);
        }
        for (;;) {
            pause();
        }
    }
    // Set from both sides, so the group exists whichever runs first.
    if (child > 0 && leadsGroup) {
        setpgid(child, child);
    }
    return child;
}

TEST(DoKill, TerminatesAProcessThatLeadsItsGroup) {
    pid_t child = SpawnSleeper(true);
    ASSERT_GT(child, 0);
    EXPECT_EQ(DoKill(child), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(DoKill, SparesAProcessThatDoesNotLeadItsGroup) {
    pid_t child = SpawnSleeper(false);
    ASSERT_GT(child, 0);
    errno = 0;
    EXPECT_EQ(DoKill(child), 0);
    EXPECT_EQ(errno, ESRCH);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the child was hit";
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
}

TEST(DoKill, RefusesAReapedProcess) {
    pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    errno = 0;
    EXPECT_EQ(DoKill(child), 0);
    EXPECT_EQ(errno, ESRCH);
}

TEST(DoKill, RefusesPidsThatNameGroupsOrEveryone) {
    for (int pid : {0, -1, -getpgrp(), INT_MIN}) {
        SCOPED_TRACE(pid);
        errno = 0;
        EXPECT_EQ(DoKill(pid), 0);
        EXPECT_EQ(errno, EINVAL);
    }
}

}  // namespace
