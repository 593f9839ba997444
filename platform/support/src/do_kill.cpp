#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

#include "vlb_support.h"
#include "zuvo_posix/process_start.h"

namespace {

// Whether the process that holds pid now started at startTime; errno set when not.
bool StartedAt(int pid, unsigned long long startTime) {
    std::uint64_t start = 0;
    switch (zuvo::posix::LookUpProcess(pid, start)) {
        case zuvo::posix::ProcessLook::Running:
            errno = ESRCH;
            return start == startTime;
        case zuvo::posix::ProcessLook::Gone:
            errno = ESRCH;
            return false;
        case zuvo::posix::ProcessLook::Unknown:
            errno = EACCES;
            return false;
    }
    return false;
}

// pidfd_send_signal's PIDFD_SIGNAL_PROCESS_GROUP (Linux 6.9): the pinned process's whole group.
constexpr unsigned int kSignalProcessGroup = 1U << 2;

// The leader's handler still runs; the rest of its group need not wait for it to pass it on.
bool SignalGroupOf(int pidfd) {
    if (syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, kSignalProcessGroup) == 0) {
        return true;
    }
    // An older kernel knows no flag: the leader alone, whose handler passes it on.
    return errno == EINVAL && syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) == 0;
}

// startTime null: any process of pid that leads its own group, signalled alone, as the
// device's DoKill does. With it: that process, known by its start time, and its group.
int Terminate(int pid, const unsigned long long* startTime) {
    // kill(0) and kill(-1) would reach groups that no single process names.
    if (pid <= 0) {
        errno = EINVAL;
        return 0;
    }
    // The pidfd pins this very process, so a pid reused after the checks is never signalled;
    // checked after it is open, a matching start time is of the pinned process.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        return 0;
    }
    bool meant = startTime == nullptr || StartedAt(pid, *startTime);
    if (meant && getpgid(pid) != pid) {
        errno = ESRCH;
        meant = false;
    }
    bool sent = false;
    if (meant) {
        sent = startTime != nullptr
                   ? SignalGroupOf(pidfd)
                   : syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) == 0;
    }
    const int result = sent ? 1 : 0;
    int saved = errno;
    close(pidfd);
    errno = saved;
    return result;
}

}  // namespace

int DoKill(int pid) { return Terminate(pid, nullptr); }

int DoKillStarted(int pid, unsigned long long startTime) { return Terminate(pid, &startTime); }

unsigned long long VlbLibProcessStartTime(int pid) {
    std::uint64_t start = 0;
    if (pid <= 0 || zuvo::posix::LookUpProcess(pid, start) != zuvo::posix::ProcessLook::Running) {
        return 0;
    }
    return start;
}
