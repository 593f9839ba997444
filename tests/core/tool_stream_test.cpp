#include "corx_core.h"
#include "proc_scan.h"
#include "scratch_dir.h"
#include "wait_until.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string ReadAll(FILE* stream) {
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, stream)) > 0) {
        text.append(buffer, n);
    }
    return text;
}

// The words of /proc/PID/stat that follow the command name.
std::vector<std::string> StatFieldsAfterName(const std::string& stat) {
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::vector<std::string> fields;
    std::string field;
    while (rest >> field) {
        fields.push_back(field);
    }
    return fields;
}

std::vector<pid_t> ChildrenOf(pid_t parent) {
    std::vector<pid_t> children;
    for (const testkit::ProcEntry& entry : testkit::ListProcesses()) {
        if (entry.ppid == parent) {
            children.push_back(entry.pid);
        }
    }
    return children;
}

bool HasNoChildLeft() {
    errno = 0;
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(CorxToolPid, NoPidForAStreamItDidNotOpen) {
    FILE* other = std::tmpfile();
    ASSERT_NE(other, nullptr);
    errno = 0;
    EXPECT_EQ(CORXToolPid(other), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(CORXToolPid(nullptr), -1);
    std::fclose(other);
}

}  // namespace

TEST(CorxPopen, ReadsTheProgramOutputExactly) {
    FILE* echo = CORXPopen("/bin/echo", "r", "hello", "world", nullptr);
    ASSERT_NE(echo, nullptr);
    EXPECT_EQ(ReadAll(echo), "hello world\n");
    EXPECT_EQ(CORXPclose(echo), 0);
}

TEST(CorxPopen, PassesArgumentsVerbatimWithoutAShell) {
    FILE* printf = CORXPopen("/usr/bin/printf", "r", "[%s]\n", "two words", "it's \"quoted\"",
                             "$(echo hi)", "a;b", "one\ntwo", "*", "", nullptr);
    ASSERT_NE(printf, nullptr);
    EXPECT_EQ(ReadAll(printf),
              "[two words]\n[it's \"quoted\"]\n[$(echo hi)]\n[a;b]\n[one\ntwo]\n[*]\n[]\n");
    EXPECT_EQ(CORXPclose(printf), 0);
}

TEST(CorxPopen, StandardInputAndErrorAreNull) {
    FILE* links =
        CORXPopen("/usr/bin/readlink", "r", "/proc/self/fd/0", "/proc/self/fd/2", nullptr);
    ASSERT_NE(links, nullptr);
    EXPECT_EQ(ReadAll(links), "/dev/null\n/dev/null\n");
    EXPECT_EQ(CORXPclose(links), 0);
}

TEST(CorxPopenWithInput, ProgramReadsTheDescriptorWhichPassesToIt) {
    ScratchDir dir;
    std::ofstream(dir.Path("input.txt")) << "what the caller opened\n";
    int input = open(dir.Path("input.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(input, 0);
    FILE* cat = CORXPopenWithInput(input, "/bin/cat", "r", nullptr);
    ASSERT_NE(cat, nullptr);
    EXPECT_EQ(fcntl(input, F_GETFD), -1) << "the caller still holds the descriptor";
    EXPECT_EQ(ReadAll(cat), "what the caller opened\n");
    EXPECT_EQ(CORXPclose(cat), 0);

    input = open(dir.Path("input.txt").c_str(), O_RDONLY | O_CLOEXEC);
    FILE* links = CORXPopenWithInput(input, "/usr/bin/readlink", "r", "/proc/self/fd/0",
                                     "/proc/self/fd/2", nullptr);
    ASSERT_NE(links, nullptr);
    EXPECT_EQ(ReadAll(links), dir.Path("input.txt") + "\n/dev/null\n");
    EXPECT_EQ(CORXPclose(links), 0);
}

TEST(CorxPopenWithInput, FailuresStillCloseTheDescriptor) {
    ScratchDir dir;
    struct Case {
        const char* path;
        const char* mode;
        int err;
    };
    const std::string missing = dir.Path("missing");
    const Case cases[] = {{missing.c_str(), "r", ENOENT}, {"/bin/cat", "w", EINVAL}};
    for (const Case& c : cases) {
        const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
        errno = 0;
        EXPECT_EQ(CORXPopenWithInput(input, c.path, c.mode, nullptr), nullptr) << c.path;
        EXPECT_EQ(errno, c.err) << c.path;
        EXPECT_EQ(fcntl(input, F_GETFD), -1) << c.path;
        EXPECT_TRUE(HasNoChildLeft()) << c.path;
    }
    errno = 0;
    EXPECT_EQ(CORXPopenWithInput(-1, "/bin/cat", "r", nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST(CorxPopen, ToolIsADirectChildInTheCallersGroup) {
    FILE* stat = CORXPopen("/bin/cat", "r", "/proc/self/stat", nullptr);
    ASSERT_NE(stat, nullptr);
    std::vector<std::string> fields = StatFieldsAfterName(ReadAll(stat));
    ASSERT_GE(fields.size(), 3u);
    EXPECT_EQ(std::stoi(fields[1]), getpid());
    EXPECT_EQ(std::stoi(fields[2]), getpgrp());
    EXPECT_EQ(CORXPclose(stat), 0);
}

TEST(CorxPopen, ExecFailureReportsTheReasonAndLeavesNoChild) {
    ScratchDir dir;
    std::ofstream(dir.Path("not-executable")) << "#!/bin/sh\necho no\n";
    chmod(dir.Path("not-executable").c_str(), 0644);
    struct Case {
        std::string path;
        int err;
    };
    const Case cases[] = {
        {dir.Path("missing"), ENOENT},
        {dir.Path("not-executable"), EACCES},
        {dir.Path(""), EACCES},
    };
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(CORXPopen(c.path.c_str(), "r", nullptr), nullptr) << c.path;
        EXPECT_EQ(errno, c.err) << c.path;
        EXPECT_TRUE(HasNoChildLeft()) << c.path;
    }
}

TEST(CorxPopen, OnlyReadModeIsSupported) {
    for (const char* mode : {"w", "r+", "", static_cast<const char*>(nullptr)}) {
        errno = 0;
        EXPECT_EQ(CORXPopen("/bin/true", mode, nullptr), nullptr);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_TRUE(HasNoChildLeft());
}

enum class CallerTerm { Blocked, Ignored };

class CorxPopenSignals : public ::testing::TestWithParam<CallerTerm> {};

// The caller's SIGTERM arrangements must not protect the tool from SIGTERM.
TEST_P(CorxPopenSignals, ToolDiesOfSigterm) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t previousMask;
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousAction;
    if (GetParam() == CallerTerm::Blocked) {
        sigprocmask(SIG_BLOCK, &term, &previousMask);
    } else {
        sigaction(SIGTERM, &ignore, &previousAction);
    }

    FILE* sleeper = CORXPopen("/bin/sleep", "r", "30", nullptr);
    std::vector<pid_t> children = ChildrenOf(getpid());

    if (GetParam() == CallerTerm::Blocked) {
        sigprocmask(SIG_SETMASK, &previousMask, nullptr);
    } else {
        sigaction(SIGTERM, &previousAction, nullptr);
    }
    ASSERT_NE(sleeper, nullptr);
    ASSERT_EQ(children.size(), 1u);
    kill(children[0], SIGTERM);
    int status = CORXPclose(sleeper);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(CallerArrangements, CorxPopenSignals,
                         ::testing::Values(CallerTerm::Blocked, CallerTerm::Ignored),
                         [](const auto& testInfo) {
                             return testInfo.param == CallerTerm::Blocked ? "Blocked" : "Ignored";
                         });

TEST(CorxPopen, ToolDiesWithTheCallerThatOpenedIt) {
    // The orphaned tool comes back to this process, so its end can be collected.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t caller = fork();
    if (caller == 0) {
        FILE* sleeper = CORXPopen("/bin/sleep", "r", "60", nullptr);
        std::vector<pid_t> tools = ChildrenOf(getpid());
        pid_t tool = sleeper != nullptr && tools.size() == 1 ? tools[0] : -1;
        ssize_t ignored = write(report[1], &tool, sizeof tool);
        (void)ignored;
        for (;;) {
            pause();
        }
    }
    close(report[1]);
    pid_t tool = -1;
    ASSERT_EQ(read(report[0], &tool, sizeof tool), static_cast<ssize_t>(sizeof tool));
    close(report[0]);
    ASSERT_GT(tool, 0);
    kill(caller, SIGKILL);
    waitpid(caller, nullptr, 0);

    int status = 0;
    pid_t ended = 0;
    testkit::WaitUntil([&] { return (ended = waitpid(tool, &status, WNOHANG)) != 0; },
                       std::chrono::seconds(30), std::chrono::milliseconds(5));
    if (ended != tool) {
        kill(tool, SIGKILL);
        waitpid(tool, &status, 0);
        ADD_FAILURE() << "the tool outlived its caller";
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
}

TEST(CorxPclose, EachStreamReapsItsOwnProgram) {
    FILE* fails = CORXPopen("/bin/false", "r", nullptr);
    FILE* succeeds = CORXPopen("/bin/true", "r", nullptr);
    ASSERT_NE(fails, nullptr);
    ASSERT_NE(succeeds, nullptr);
    int succeedsStatus = CORXPclose(succeeds);
    int failsStatus = CORXPclose(fails);
    ASSERT_TRUE(WIFEXITED(succeedsStatus));
    ASSERT_TRUE(WIFEXITED(failsStatus));
    EXPECT_EQ(WEXITSTATUS(succeedsStatus), 0);
    EXPECT_EQ(WEXITSTATUS(failsStatus), 1);
}

TEST(CorxPclose, RefusesAStreamItDidNotOpen) {
    FILE* other = tmpfile();
    ASSERT_NE(other, nullptr);
    errno = 0;
    EXPECT_EQ(CORXPclose(other), -1);
    EXPECT_EQ(errno, EINVAL);
    fclose(other);
    errno = 0;
    EXPECT_EQ(CORXPclose(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}
