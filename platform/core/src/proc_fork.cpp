#include "corx_core.h"

#include "fixed_environment.h"
#include "worker_slots.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

namespace {

void CloseDescriptorsFrom(int first) {
    if (close_range(static_cast<unsigned int>(first), ~0U, 0) == 0) {
        return;
    }
    long limit = sysconf(_SC_OPEN_MAX);
    if (limit < 0) {
        limit = 1024;
    }
    for (long fd = first; fd < limit; ++fd) {
        close(static_cast<int>(fd));
    }
}

// The worker's slot descriptor, the one it keeps besides its standard streams.
constexpr int kSlotFd = 3;

// Leaves the worker with /dev/null as its standard streams, its slot at
// kSlotFd (close-on-exec, so its tools do not hold the slot) and nothing else.
void DetachDescriptors(int liftedSlotFd) {
    // glibc's syslog would keep writing to its descriptor number after we close it.
    closelog();
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
    }
    if (liftedSlotFd != kSlotFd) {
        dup3(liftedSlotFd, kSlotFd, O_CLOEXEC);
    }
    CloseDescriptorsFrom(kSlotFd + 1);
}

// Without SIGPIPE: a worker whose request died meanwhile just ends, with status 1.
bool SendAll(int fd, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Runs in the intermediate child: forks the worker and leaves at once, so the
// worker is orphaned and the request process never has to collect it. Returns
// in the worker, with its slot lifted above the standard streams.
int SpawnWorkerAndExit(int reportFd, int slotFd) {
    pid_t worker = fork();
    if (worker < 0) {
        _exit(1);
    }
    if (worker > 0) {
        _exit(0);
    }
    int lifted = fcntl(slotFd, F_DUPFD_CLOEXEC, kSlotFd);
    if (setsid() < 0 || lifted < 0) {
        _exit(1);
    }
    pid_t self = getpid();
    if (!SendAll(reportFd, &self, sizeof self)) {
        _exit(1);
    }
    close(reportFd);
    return lifted;
}

// Reads the worker's pid; false with errno when none arrived.
bool ReadWorkerPid(int fd, pid_t& pid) {
    char* into = reinterpret_cast<char*>(&pid);
    size_t got = 0;
    while (got < sizeof pid) {
        ssize_t n = read(fd, into + got, sizeof pid - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            errno = EAGAIN;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

bool ReapIntermediate(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

}  // namespace

int CORXProcFork() {
    // Taken before forking, so two requests at once cannot both take the last slot.
    int slot = corx::TakeWorkerSlot();
    if (slot < 0) {
        return -1;
    }
    int report[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, report) != 0) {
        int err = errno;
        close(slot);
        errno = err;
        return -1;
    }
    pid_t intermediate = fork();
    if (intermediate < 0) {
        int err = errno;
        close(report[0]);
        close(report[1]);
        close(slot);
        errno = err;
        return -1;
    }
    if (intermediate == 0) {
        close(report[0]);
        DetachDescriptors(SpawnWorkerAndExit(report[1], slot));
        corx::KeepOnlyWorkerEnvironment();
        return 0;
    }
    // Only closed, never unlocked: the worker shares this lock and keeps it.
    close(slot);
    close(report[1]);
    pid_t worker = -1;
    bool gotPid = ReadWorkerPid(report[0], worker);
    int err = errno;
    close(report[0]);
    bool reaped = ReapIntermediate(intermediate);
    if (!reaped && gotPid) {
        err = errno;
    }
    if (!gotPid || !reaped) {
        errno = err;
        return -1;
    }
    return worker;
}
