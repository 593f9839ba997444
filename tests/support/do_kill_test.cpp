#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <memory>

#include "child_runner.h"
#include "vlb_support.h"

namespace {

// A child that waits for signals; as a group leader or in the test's own group.
std::unique_ptr<testkit::Child> SpawnSleeper(bool leadsGroup) {
    auto child = std::make_unique<testkit::Child>([leadsGroup](std::string&) {
        if (leadsGroup) {
            setpgid(0, 0);
        }
        for (;;) {
            pause();
        }
        return 0;
    });
    // Set from both sides, so the group exists whichever runs first.
    if (leadsGroup) {
        setpgid(child->pid(), child->pid());
    }
    return child;
}

TEST(DoKill, TerminatesAProcessThatLeadsItsGroup) {
    const std::unique_ptr<testkit::Child> child = SpawnSleeper(true);
    EXPECT_EQ(DoKill(child->pid()), 1);
    EXPECT_EQ(child->Wait().signal, SIGTERM);
}

TEST(DoKill, SparesAProcessThatDoesNotLeadItsGroup) {
    const std::unique_ptr<testkit::Child> child = SpawnSleeper(false);
    errno = 0;
    EXPECT_EQ(DoKill(child->pid()), 0);
    EXPECT_EQ(errno, ESRCH);
    int status = 0;
    EXPECT_EQ(waitpid(child->pid(), &status, WNOHANG), 0) << "the child was hit";
}

TEST(DoKill, RefusesAReapedProcess) {
    testkit::Child child([](std::string&) { return 0; });
    const pid_t pid = child.pid();
    ASSERT_EQ(child.Wait().exitCode, 0);
    errno = 0;
    EXPECT_EQ(DoKill(pid), 0);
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

// A pid names a worker only while its start time is the one recorded: another process given
// the same pid later is spared.
TEST(DoKillStarted, SignalsOnlyTheProcessThatStartedThen) {
    for (const bool sameStart : {true, false}) {
        SCOPED_TRACE(sameStart ? "its start time" : "another start time");
        const std::unique_ptr<testkit::Child> child = SpawnSleeper(true);
        const unsigned long long started = VlbLibProcessStartTime(child->pid());
        ASSERT_NE(started, 0u);
        EXPECT_EQ(VlbLibProcessStartTime(child->pid()), started);
        errno = 0;
        const unsigned long long given = sameStart ? started : started - 1;
        EXPECT_EQ(DoKillStarted(child->pid(), given), sameStart ? 1 : 0);
        if (sameStart) {
            EXPECT_EQ(child->Wait().signal, SIGTERM);
            continue;
        }
        EXPECT_EQ(errno, ESRCH);
        int status = 0;
        EXPECT_EQ(waitpid(child->pid(), &status, WNOHANG), 0) << "the child was hit";
        kill(child->pid(), SIGKILL);
    }
}

// Whether this kernel signals a pidfd's whole process group (Linux 6.9).
bool KernelSignalsGroups() {
    const int self = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    // Known but not a group that this process leads: ESRCH.
    const bool known =
        syscall(SYS_pidfd_send_signal, self, 0, nullptr, 1U << 2) == 0 || errno != EINVAL;
    close(self);
    return known;
}

// A worker's tool ends with the stop's own signal, not one passed on by the worker's handler:
// this leader ignores SIGTERM and passes nothing on, yet the other process of its group ends.
TEST(DoKillStarted, SignalsTheWholeGroupThatTheProcessLeads) {
    if (!KernelSignalsGroups()) {
        GTEST_SKIP() << "the kernel signals a pidfd's process alone";
    }
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    testkit::Child leader(
        [&ready](std::string& output) {
            setpgid(0, 0);
            signal(SIGTERM, SIG_IGN);
            const pid_t member = fork();
            if (member == 0) {
                signal(SIGTERM, SIG_DFL);
                alarm(10);
                write(ready[1], "r", 1);
                for (;;) {
                    pause();
                }
            }
            close(ready[1]);
            int status = 0;
            waitpid(member, &status, 0);
            output = WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "exited";
            return 0;
        },
        std::chrono::seconds(20));
    setpgid(leader.pid(), leader.pid());
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    const unsigned long long started = VlbLibProcessStartTime(leader.pid());
    ASSERT_NE(started, 0u);
    EXPECT_EQ(DoKillStarted(leader.pid(), started), 1);
    const testkit::ChildResult ended = leader.Wait();
    EXPECT_EQ(ended.exitCode, 0);
    EXPECT_EQ(ended.output, strsignal(SIGTERM));
}

TEST(DoKillStarted, AReapedProcessHasNoStartTimeAndIsRefused) {
    testkit::Child child([](std::string&) { return 0; });
    const pid_t pid = child.pid();
    const unsigned long long started = VlbLibProcessStartTime(pid);
    ASSERT_EQ(child.Wait().exitCode, 0);
    EXPECT_EQ(VlbLibProcessStartTime(pid), 0u);
    errno = 0;
    EXPECT_EQ(DoKillStarted(pid, started), 0);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(DoKillStarted(0, started), 0);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
