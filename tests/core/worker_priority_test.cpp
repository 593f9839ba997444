// The worker's CPU and I/O priority, read back from outside the worker.
#include "corx_core.h"
#include "read_file.h"
#include "scratch_dir.h"
#include "wait_until.h"

#include <gtest/gtest.h>
#include <linux/ioprio.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace {

// The nice value from /proc/PID/stat (its 19th field; the name may hold blanks).
int NiceOf(pid_t pid) {
    const std::string text = testkit::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The name is cut off at the last ")", because it may hold brackets of its own. Two characters
    // further on stands the state, which is field 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    // Counting starts at 3 to match what was cut off, so the read made at index 19 leaves the nice
    // value in field.
    for (int index = 3; index <= 19 && fields >> field; ++index) {
    }
    return std::stoi(field);
}

// Goes through syscall because glibc has no wrapper for ioprio_get. The result packs class and
// level as IOPRIO_PRIO_VALUE does; -1 means the call failed.
int IoPriorityOf(pid_t pid) {
    return static_cast<int>(syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, pid));
}

// The priorities of a new worker, once they are the expected ones or a while has passed:
// the worker sets them just after the fork returns.
std::pair<int, int> WorkerPriorities(int expectedNice, int expectedIo) {
    const pid_t pid = CORXProcFork();
    if (pid == 0) {
        for (;;) {
            pause();
        }
    }
    if (pid < 0) {
        ADD_FAILURE() << "fork refused: " << std::strerror(errno);
        // Neither number can match an expected one, so the caller's own checks fail for this case
        // as well.
        return {-100, -1};
    }
    std::pair<int, int> seen;
    testkit::WaitUntil(
        [&] {
            // Both values are compared in one poll, since the worker may have set one and not yet
            // the other. After a timeout the last pair read is returned, so the failure shows what
            // the worker really had.
            seen = {NiceOf(pid), IoPriorityOf(pid)};
            return seen == std::pair<int, int>{expectedNice, expectedIo};
        },
        std::chrono::seconds(10), std::chrono::milliseconds(1));
    kill(pid, SIGKILL);
    return seen;
}

TEST(WorkerPriority, WorkerRunsNicerAndAtTheLowestIoPriorityUnlessSetOtherwise) {
    ScratchDir root;
    setenv("ZUVO_TASK_ROOT", root.Path("").c_str(), 1);
    const int own = getpriority(PRIO_PROCESS, 0);
    struct Case {
        const char* nice;
        const char* io;
        int expectedNice;
        int expectedIo;
    };
    const int lowestBestEffort = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 7);
    // The first three cases are accepted as given. The others fall back to nice 10 and best-effort
    // level 7: -5 and 20 lie outside 0 to 19, level 8 is past 7, "Idle" has the wrong case and
    // "ten" is no number.
    const Case cases[] = {
        {nullptr, nullptr, 10, lowestBestEffort},
        {"3", "idle", 3, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0)},
        {"19", "0", 19, IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 0)},
        {"-5", "8", 10, lowestBestEffort},
        {"20", "Idle", 10, lowestBestEffort},
        {"ten", "", 10, lowestBestEffort},
    };
    for (const Case& c : cases) {
        const std::string name =
            std::string("nice ") + (c.nice ? c.nice : "unset") + ", io " + (c.io ? c.io : "unset");
        // Set before the fork, as the worker inherits its environment; unsetting also clears what
        // an earlier case left behind.
        c.nice ? setenv("ZUVO_WORKER_NICE", c.nice, 1) : unsetenv("ZUVO_WORKER_NICE");
        c.io ? setenv("ZUVO_WORKER_IOPRIO", c.io, 1) : unsetenv("ZUVO_WORKER_IOPRIO");
        // A worker is not expected to be less nice than its caller: with the test itself at nice
        // 15, the default 10 becomes 15, while 19 stays 19.
        const int expectedNice = std::max(own, c.expectedNice);
        const auto [nice, io] = WorkerPriorities(expectedNice, c.expectedIo);
        EXPECT_EQ(nice, expectedNice) << name;
        EXPECT_EQ(io, c.expectedIo) << name;
    }
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), own) << "the caller keeps its own priority";
    unsetenv("ZUVO_WORKER_NICE");
    unsetenv("ZUVO_WORKER_IOPRIO");
    unsetenv("ZUVO_TASK_ROOT");
}

}  // namespace
