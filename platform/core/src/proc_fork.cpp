#include "corx_core.h"

#include "fixed_environment.h"
#include "worker_priority.h"
#include "worker_settings.h"
#include "worker_slots.h"
#include "worker_turn.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "zuvo_posix/full_io.h"
#include "zuvo_posix/reap.h"

namespace {

namespace posix = zuvo::posix;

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

// What the worker keeps besides its standard streams, all close-on-exec so
// that its tools hold none of it: its worker place and its user's slot folder.
constexpr int kMemberFd = 3;
constexpr int kUserFolderFd = 4;
constexpr int kFirstFreeFd = 5;

// Leaves the worker with /dev/null as its standard streams, its place at the
// fixed descriptors and nothing else. False when a descriptor cannot be kept.
bool DetachDescriptors(corx::WorkerPlace& place) {
    int* const kept[] = {&place.member, &place.userFolder};
    const int targets[] = {kMemberFd, kUserFolderFd};
    // Lifted first, so that neither the streams nor each other overwrite them.
    for (int* fd : kept) {
        *fd = fcntl(*fd, F_DUPFD_CLOEXEC, kFirstFreeFd);
        if (*fd < 0) {
            return false;
        }
    }
    // glibc's syslog would keep writing to its descriptor number after we close it.
    closelog();
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
    }
    for (std::size_t i = 0; i < std::size(targets); ++i) {
        if (dup3(*kept[i], targets[i], O_CLOEXEC) < 0) {
            return false;
        }
        *kept[i] = targets[i];
    }
    CloseDescriptorsFrom(kFirstFreeFd);
    return true;
}

// The worker's own setup, before it returns to the caller.
void SetUpWorker(corx::WorkerPlace place, const corx::WorkerSettings& settings) {
    if (!DetachDescriptors(place)) {
        _exit(1);
    }
    corx::LowerWorkerPriority(settings);
    corx::RememberTurnPlace(place, settings);
}

// Runs in the intermediate child: forks the worker and leaves at once, so the
// worker is orphaned and the request process never has to collect it. Returns
// in the worker.
void SpawnWorkerAndExit(int reportFd) {
    pid_t worker = fork();
    if (worker < 0) {
        _exit(1);
    }
    if (worker > 0) {
        _exit(0);
    }
    if (setsid() < 0) {
        _exit(1);
    }
    pid_t self = getpid();
    // Without SIGPIPE: a worker whose request died meanwhile just ends, with status 1.
    if (!posix::SendAll(reportFd, &self, sizeof self)) {
        _exit(1);
    }
    close(reportFd);
}

// Reads the worker's pid; false with errno when none arrived.
bool ReadWorkerPid(int fd, pid_t& pid) {
    const ssize_t got = posix::ReadFull(fd, &pid, sizeof pid);
    if (got == static_cast<ssize_t>(sizeof pid)) {
        return true;
    }
    if (got >= 0) {
        errno = EAGAIN;
    }
    return false;
}

}  // namespace

int CORXProcFork() {
    const corx::WorkerSettings settings = corx::ReadWorkerSettings();
    // Taken before forking, so two requests at once cannot both take the last place.
    corx::WorkerPlace place;
    if (!corx::TakeWorkerPlace(settings, place)) {
        return -1;
    }
    int report[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, report) != 0) {
        corx::ReleaseWorkerPlace(place);
        return -1;
    }
    // The intermediate only forks the worker and exits, so it shares this process's memory
    // meanwhile rather than copying its page tables (the worker still gets a copy of its own).
    pid_t intermediate = vfork();
    if (intermediate < 0) {
        int err = errno;
        close(report[0]);
        close(report[1]);
        errno = err;
        corx::ReleaseWorkerPlace(place);
        return -1;
    }
    if (intermediate == 0) {
        close(report[0]);
        SpawnWorkerAndExit(report[1]);
        SetUpWorker(place, settings);
        corx::KeepOnlyWorkerEnvironment();
        return 0;
    }
    // Only closed, never unlocked: the worker shares this lock and keeps it.
    corx::ReleaseWorkerPlace(place);
    close(report[1]);
    pid_t worker = -1;
    bool gotPid = ReadWorkerPid(report[0], worker);
    int err = errno;
    close(report[0]);
    bool reaped = posix::Reap(intermediate) >= 0;
    if (!reaped && gotPid) {
        err = errno;
    }
    if (!gotPid || !reaped) {
        errno = err;
        return -1;
    }
    return worker;
}
