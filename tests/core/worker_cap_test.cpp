// The per-user cap on running workers, with real workers, real users and
// real SIGKILLs.
#include "corx_core.h"
#include "scratch_dir.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kCap = 3;

[[noreturn]] void IdleForever() {
    for (;;) {
        pause();
    }
}

// A worker that idles until killed; -1 with errno when the fork was refused.
pid_t StartIdleWorker() {
    const pid_t pid = CORXProcFork();
    if (pid == 0) {
        IdleForever();
    }
    return pid;
}

// The parent learns the worker's end at once: orphaned workers come back to it.
void KillAndCollect(pid_t pid) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Runs body in a child switched to nobody; its result comes back as the exit status.
int RunAsNobody(const std::function<int()>& body) {
    const passwd* nobody = getpwnam("nobody");
    const pid_t child = fork();
    if (child == 0) {
        if (nobody == nullptr || setgroups(0, nullptr) != 0 ||
            setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
            setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0) {
            _exit(100);
        }
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

class WorkerCap : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: other users' workers run as nobody";
        }
        chmod(root_.Path("").c_str(), 01777);
        setenv("ZUVO_TASK_ROOT", root_.Path("").c_str(), 1);
        setenv("ZUVO_WORKER_CAP", std::to_string(kCap).c_str(), 1);
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }
    void TearDown() override {
        for (pid_t pid : workers_) {
            kill(pid, SIGKILL);
        }
        // Every worker of the test, another user's too, was orphaned to this process.
        while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        unsetenv("ZUVO_TASK_ROOT");
        unsetenv("ZUVO_WORKER_CAP");
    }

    void FillEverySlot() {
        for (int i = 0; i < kCap; ++i) {
            const pid_t pid = StartIdleWorker();
            ASSERT_GT(pid, 0) << "slot " << i << ": " << std::strerror(errno);
            workers_.push_back(pid);
        }
    }

    ScratchDir root_;
    std::vector<pid_t> workers_;
};

TEST_F(WorkerCap, FullCapRefusesWithEagainUntilAWorkerIsKilled) {
    FillEverySlot();
    for (int attempt = 0; attempt < 3; ++attempt) {
        errno = 0;
        EXPECT_EQ(StartIdleWorker(), -1);
        EXPECT_EQ(errno, EAGAIN);
    }
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), 0) << "a refused fork must not leave a process";

    KillAndCollect(workers_.front());
    workers_.erase(workers_.begin());
    const pid_t replacement = StartIdleWorker();
    ASSERT_GT(replacement, 0) << "a SIGKILLed worker's slot must be free at once";
    workers_.push_back(replacement);
    EXPECT_EQ(StartIdleWorker(), -1);
}

TEST_F(WorkerCap, AnotherUserKeepsWorkingWhileOneIsFull) {
    FillEverySlot();
    const int result = RunAsNobody([] {
        std::vector<pid_t> mine;
        for (int i = 0; i < kCap; ++i) {
            mine.push_back(StartIdleWorker());
        }
        const bool overCapRefused = StartIdleWorker() < 0 && errno == EAGAIN;
        int started = 0;
        for (pid_t pid : mine) {
            if (pid > 0) {
                ++started;
                kill(pid, SIGKILL);
            }
        }
        return started == kCap && overCapRefused ? 0 : 1 + started;
    });
    EXPECT_EQ(result, 0);

    struct stat st {};
    const std::string folder =
        root_.Path("zuvo-workers-") + std::to_string(getpwnam("nobody")->pw_uid);
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, getpwnam("nobody")->pw_uid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(WorkerCap, RacingCallersNeverExceedTheCap) {
    constexpr int kCallers = 12;
    int gate[2];
    int results[2];
    ASSERT_EQ(pipe(gate), 0);
    ASSERT_EQ(pipe(results), 0);
    std::vector<pid_t> callers;
    for (int i = 0; i < kCallers; ++i) {
        const pid_t caller = fork();
        if (caller == 0) {
            close(gate[1]);
            char byte;
            ssize_t ignored = read(gate[0], &byte, 1);
            const pid_t pid = StartIdleWorker();
            ignored = write(results[1], &pid, sizeof pid);
            (void)ignored;
            _exit(0);
        }
        callers.push_back(caller);
    }
    close(gate[0]);
    close(results[1]);
    close(gate[1]);  // every caller starts at once
    for (pid_t caller : callers) {
        waitpid(caller, nullptr, 0);
    }
    int started = 0;
    pid_t pid = 0;
    while (read(results[0], &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid)) {
        if (pid > 0) {
            ++started;
            workers_.push_back(pid);
        }
    }
    close(results[0]);
    EXPECT_EQ(started, kCap);
}

TEST_F(WorkerCap, UnsafeSlotFoldersRefuseTheFork) {
    const std::string folder = root_.Path("zuvo-workers-0");
    const uid_t nobody = getpwnam("nobody")->pw_uid;
    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"symlink to a good folder",
         [&] {
             mkdir(root_.Path("elsewhere").c_str(), 0700);
             EXPECT_EQ(symlink(root_.Path("elsewhere").c_str(), folder.c_str()), 0);
         }},
        {"owned by another user",
         [&] {
             mkdir(folder.c_str(), 0700);
             EXPECT_EQ(chown(folder.c_str(), nobody, static_cast<gid_t>(-1)), 0);
         }},
        {"open to others",
         [&] {
             mkdir(folder.c_str(), 0777);
             chmod(folder.c_str(), 0777);
         }},
        {"a plain file", [&] { fclose(fopen(folder.c_str(), "w")); }},
    };
    for (const Case& c : cases) {
        c.prepare();
        errno = 0;
        EXPECT_EQ(StartIdleWorker(), -1) << c.name;
        EXPECT_EQ(errno, EACCES) << c.name;
        EXPECT_TRUE(!std::filesystem::exists(root_.Path("elsewhere")) ||
                    std::filesystem::is_empty(root_.Path("elsewhere")))
            << c.name;
        std::filesystem::remove_all(folder);
    }

    const std::string unsafeRoot = root_.Path("open-root");
    mkdir(unsafeRoot.c_str(), 0777);
    chmod(unsafeRoot.c_str(), 0777);
    setenv("ZUVO_TASK_ROOT", unsafeRoot.c_str(), 1);
    errno = 0;
    EXPECT_EQ(StartIdleWorker(), -1) << "a root open to everyone without the sticky bit";
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(std::filesystem::exists(unsafeRoot + "/zuvo-workers-0"));
}

}  // namespace
