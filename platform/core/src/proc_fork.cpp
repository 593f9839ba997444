#include "corx_core.h"

#include <fcntl.h>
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

// Leaves the child with /dev/null as its standard streams and nothing else open.
void DetachDescriptors() {
    // glibc's syslog would keep writing to its descriptor number after we close it.
    closelog();
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
    }
    CloseDescriptorsFrom(3);
}

bool WriteAll(int fd, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, bytes, size);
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
// worker is orphaned and the request process never has to collect it.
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
    if (!WriteAll(reportFd, &self, sizeof self)) {
        _exit(1);
    }
    close(reportFd);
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
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return -1;
    }
    pid_t intermediate = fork();
    if (intermediate < 0) {
        int err = errno;
        close(report[0]);
        close(report[1]);
        errno = err;
        return -1;
    }
    if (intermediate == 0) {
        close(report[0]);
        SpawnWorkerAndExit(report[1]);
        DetachDescriptors();
        return 0;
    }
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
