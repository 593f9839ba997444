// The caps on workers, with real workers, real users and real SIGKILLs: the
// limit of one user's workers, and the running turns of a user and, through
// the turn broker, of the machine.
#include "broker_process.h"
#include "child_runner.h"
#include "corx_core.h"
#include "scratch_dir.h"
#include "wait_until.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kLimit = 4;
constexpr int kUserCap = 2;
constexpr int kMachineCap = 3;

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

// Where each worker that takes a turn has got to; shared with the workers,
// which keep no descriptor of the test.
enum TurnState : int { kStarted, kQueued, kRunning, kFailed };
constexpr int kBoardSize = 16;

struct Board {
    std::atomic<int> state[kBoardSize];
    std::atomic<bool> everQueued[kBoardSize];
};

Board& SharedBoard() {
    static Board* board = static_cast<Board*>(
        mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    return *board;
}

// A worker that takes its running turn, then idles until killed.
pid_t StartTurnWorker(int index) {
    SharedBoard().state[index] = kStarted;
    SharedBoard().everQueued[index] = false;
    const pid_t pid = CORXProcFork();
    if (pid == 0) {
        int turn = CORXTakeTurn();
        if (turn == 0) {
            SharedBoard().state[index] = kQueued;
            SharedBoard().everQueued[index] = true;
            while ((turn = CORXWaitTurn()) == 0) {
            }
        }
        SharedBoard().state[index] = turn == 1 ? kRunning : kFailed;
        IdleForever();
    }
    return pid;
}

bool AwaitState(int index, TurnState state) {
    // Generous: only a machine that has stalled for a long time gets here late.
    return testkit::WaitUntil([&] { return SharedBoard().state[index] == state; },
                              std::chrono::seconds(30), std::chrono::milliseconds(1));
}

// Long enough for a queued worker's poll to have noticed a free slot many times over.
void LetQueuedWorkersLook() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

// The parent learns the worker's end at once: orphaned workers come back to it.
void KillAndCollect(pid_t pid) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Runs body in a child switched to nobody; its result comes back as the exit status.
int RunAsNobody(const std::function<int()>& body) {
    // Not the kit's child runner: the workers the body forks would hold its output pipe open.
    const pid_t child = fork();
    if (child == 0) {
        _exit(testkit::BecomeNobody() ? body() : 100);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

class WorkerCap : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: other users' workers run as nobody";
        }
        chmod(root_.Path("").c_str(), 01777);
        setenv("ZUVO_TASK_ROOT", root_.Path("").c_str(), 1);
        setenv("ZUVO_WORKER_LIMIT", std::to_string(kLimit).c_str(), 1);
        setenv("ZUVO_WORKER_CAP", std::to_string(kUserCap).c_str(), 1);
        // A share of the whole cap: here the order of arrival alone decides.
        broker_ = std::make_unique<testkit::TurnBroker>(kMachineCap, kMachineCap);
        setenv("ZUVO_TURN_SOCKET", broker_->SocketPath().c_str(), 1);
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }
    void TearDown() override {
        for (pid_t pid : workers_) {
            // Only a child not yet collected still owns its pid: pids wrap within a run, and a
            // collected one may name another test's process by now.
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
                kill(pid, SIGKILL);
            }
        }
        broker_.reset();
        // Every worker of the test, another user's too, was orphaned to this process.
        while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
        prctl(PR_SET_CHILD_SUBREAPER, 0);
        for (const char* name :
             {"ZUVO_TASK_ROOT", "ZUVO_WORKER_LIMIT", "ZUVO_WORKER_CAP", "ZUVO_TURN_SOCKET"}) {
            unsetenv(name);
        }
    }

    void FillEveryPlace() {
        for (int i = 0; i < kLimit; ++i) {
            const pid_t pid = StartIdleWorker();
            ASSERT_GT(pid, 0) << "place " << i << ": " << std::strerror(errno);
            workers_.push_back(pid);
        }
    }

    // Starts the worker and waits until it runs or queues, so that arrivals keep their order.
    void StartInTurn(int index, TurnState expected) {
        const pid_t pid = StartTurnWorker(index);
        ASSERT_GT(pid, 0) << "worker " << index << ": " << std::strerror(errno);
        workers_.push_back(pid);
        ASSERT_TRUE(AwaitState(index, expected))
            << "worker " << index << " is in state " << SharedBoard().state[index];
    }

    ScratchDir root_;
    std::unique_ptr<testkit::TurnBroker> broker_;
    std::vector<pid_t> workers_;
};

TEST_F(WorkerCap, FullLimitRefusesWithEagainUntilAWorkerIsKilled) {
    FillEveryPlace();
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
    ASSERT_GT(replacement, 0) << "a SIGKILLed worker's place must be free at once";
    workers_.push_back(replacement);
    EXPECT_EQ(StartIdleWorker(), -1);
}

// Its status would say "queued" meanwhile, and the record's two extra writes delay the tool.
TEST_F(WorkerCap, AWorkerWhoseTurnIsFreeRunsWithoutQueueing) {
    StartInTurn(0, kRunning);
    StartInTurn(1, kRunning);
    StartInTurn(2, kQueued);
    EXPECT_FALSE(SharedBoard().everQueued[0]);
    EXPECT_FALSE(SharedBoard().everQueued[1]);
}

TEST_F(WorkerCap, BeyondTheUserCapWorkersQueueInOrderAndAKilledOneHandsItsTurnOn) {
    StartInTurn(0, kRunning);
    StartInTurn(1, kRunning);
    StartInTurn(2, kQueued);
    StartInTurn(3, kQueued);
    LetQueuedWorkersLook();
    EXPECT_EQ(SharedBoard().state[2], kQueued);
    EXPECT_EQ(SharedBoard().state[3], kQueued);

    KillAndCollect(workers_[0]);
    EXPECT_TRUE(AwaitState(2, kRunning)) << "the first in line takes the killed worker's slot";
    LetQueuedWorkersLook();
    EXPECT_EQ(SharedBoard().state[3], kQueued) << "a slot goes to one worker only";

    KillAndCollect(workers_[1]);
    EXPECT_TRUE(AwaitState(3, kRunning));
}

TEST_F(WorkerCap, MachineCapIsSharedByEveryUserWhileEachKeepsItsOwnCap) {
    StartInTurn(0, kRunning);
    StartInTurn(1, kRunning);
    StartInTurn(2, kQueued);
    // Root is at its own cap: nobody still runs, until the machine is full.
    std::vector<pid_t> nobodys(2, -1);
    pid_t* const into = static_cast<pid_t*>(mmap(nullptr, sizeof(pid_t) * 2, PROT_READ | PROT_WRITE,
                                                 MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    const int result = RunAsNobody([into] {
        into[0] = StartTurnWorker(3);
        if (into[0] < 0 || !AwaitState(3, kRunning)) {
            return 1;
        }
        into[1] = StartTurnWorker(4);
        return into[1] > 0 && AwaitState(4, kQueued) ? 0 : 2;
    });
    workers_.insert(workers_.end(), into, into + 2);
    ASSERT_EQ(result, 0) << "nobody's workers: " << SharedBoard().state[3] << " "
                         << SharedBoard().state[4];
    LetQueuedWorkersLook();
    EXPECT_EQ(SharedBoard().state[4], kQueued) << "the machine is full";

    const auto killed = std::chrono::steady_clock::now();
    KillAndCollect(workers_[0]);
    EXPECT_TRUE(AwaitState(4, kRunning)) << "nobody waited for the machine before root did";
    std::cout << "the broker's turn of a SIGKILLed worker went on after "
              << std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::steady_clock::now() - killed)
                     .count()
              << " us\n";
    LetQueuedWorkersLook();
    EXPECT_EQ(SharedBoard().state[2], kQueued);
    KillAndCollect(into[0]);
    EXPECT_TRUE(AwaitState(2, kRunning));
    munmap(into, sizeof(pid_t) * 2);

    const std::string userFolder =
        root_.Path("zuvo-workers-") + std::to_string(getpwnam("nobody")->pw_uid);
    EXPECT_EQ(ModeOf(userFolder), S_IFDIR | 0700);
    EXPECT_FALSE(std::filesystem::exists(root_.Path("zuvo-workers-all")))
        << "nothing of the machine's turns lies where users can touch it";
}

TEST_F(WorkerCap, RacingCallersNeverExceedTheLimit) {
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
    EXPECT_EQ(started, kLimit);
}

// The caller then calculates all the same: a broker is for fairness, never a reason to fail.
TEST_F(WorkerCap, AnUnreachableBrokerFailsTheTurnInsteadOfHoldingTheWorker) {
    broker_ = std::make_unique<testkit::TurnBroker>(1);
    setenv("ZUVO_TURN_SOCKET", broker_->SocketPath().c_str(), 1);
    StartInTurn(0, kRunning);
    StartInTurn(1, kQueued);
    broker_.reset();
    EXPECT_TRUE(AwaitState(1, kFailed)) << "the broker ended while the worker waited";

    // Both still hold their user's slots.
    KillAndCollect(workers_[0]);
    KillAndCollect(workers_[1]);
    setenv("ZUVO_TURN_SOCKET", root_.Path("no-broker.socket").c_str(), 1);
    StartInTurn(2, kFailed);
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
        std::filesystem::remove_all(root_.Path("elsewhere"));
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
