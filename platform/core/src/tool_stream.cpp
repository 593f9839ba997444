#include "corx_core.h"

#include "fixed_environment.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "zuvo_posix/full_io.h"
#include "zuvo_posix/reap.h"

namespace {

namespace posix = zuvo::posix;

// The program behind each open stream, for CORXPclose to reap.
std::mutex gStreamsMutex;
std::vector<std::pair<FILE*, pid_t>> gStreams;

void Remember(FILE* stream, pid_t pid) {
    std::lock_guard<std::mutex> lock(gStreamsMutex);
    gStreams.emplace_back(stream, pid);
}

bool Forget(FILE* stream, pid_t& pid) {
    std::lock_guard<std::mutex> lock(gStreamsMutex);
    for (auto it = gStreams.begin(); it != gStreams.end(); ++it) {
        if (it->first == stream) {
            pid = it->second;
            gStreams.erase(it);
            return true;
        }
    }
    return false;
}

pid_t PidOf(FILE* stream) {
    std::lock_guard<std::mutex> lock(gStreamsMutex);
    for (const auto& [open, pid] : gStreams) {
        if (open == stream) {
            return pid;
        }
    }
    return -1;
}

void ResetSignals() {
    // Dispositions first: a signal pending behind the mask must meet SIG_DFL, not the
    // caller's handler.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < _NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            sigaction(sig, &dfl, nullptr);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void FailChild(int statusFd) {
    const int err = errno;
    posix::WriteAll(statusFd, &err, sizeof err);
    _exit(127);
}

// In the child until its exec, in the caller's memory: only async-signal-safe calls. An inFd
// below 0 gives the program /dev/null as its standard input.
[[noreturn]] void RunTool(const char* path, char* const argv[], int inFd, int outFd, int statusFd,
                          pid_t caller) {
    ResetSignals();
    // A caller that died before the request took effect would not be noticed otherwise.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != caller) {
        FailChild(statusFd);
    }
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        FailChild(statusFd);
    }
    // Lift every source above 0..2 so no dup2 below overwrites another.
    int out = fcntl(outFd, F_DUPFD_CLOEXEC, 3);
    int err = fcntl(null, F_DUPFD_CLOEXEC, 3);
    int in = fcntl(inFd >= 0 ? inFd : null, F_DUPFD_CLOEXEC, 3);
    if (out < 0 || err < 0 || in < 0 || dup2(in, STDIN_FILENO) < 0 ||
        dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) {
        FailChild(statusFd);
    }
    execve(path, argv, corx::ToolEnvironment());
    FailChild(statusFd);
}

struct ToolStart {
    const char* path;
    char* const* argv;
    int inFd;
    int outFd;
    int statusFd;
    pid_t caller;
};

int RunToolFrom(void* start) {
    const auto* tool = static_cast<const ToolStart*>(start);
    RunTool(tool->path, tool->argv, tool->inFd, tool->outFd, tool->statusFd, tool->caller);
}

constexpr std::size_t kChildStackBytes = 64 * 1024;

// Like posix_spawn, the child runs on a stack of its own in the caller's memory until its
// exec, while the caller waits: a fork would copy the page tables of a process that has a
// host, its modules and their libraries mapped. Every signal stays blocked until the child
// has reset its dispositions, so no handler of the caller ever runs in the child.
pid_t SpawnTool(const ToolStart& start) {
    // Left uninitialised, so that only the pages the child uses are ever touched.
    const std::unique_ptr<char[]> stack(new char[kChildStackBytes]);
    sigset_t all;
    sigfillset(&all);
    sigset_t previous;
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = clone(RunToolFrom, stack.get() + kChildStackBytes,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, const_cast<ToolStart*>(&start));
    const int err = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = err;
    return pid;
}

std::vector<char*> CollectArgs(const char* path, va_list args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path));
    while (const char* arg = va_arg(args, const char*)) {
        argv.push_back(const_cast<char*>(arg));
    }
    argv.push_back(nullptr);
    return argv;
}

void CloseBoth(int fds[2]) {
    close(fds[0]);
    close(fds[1]);
}

// The errno the child reported, or 0 once exec has closed the pipe.
int ReadExecFailure(int fd) {
    int err = 0;
    return posix::ReadFull(fd, &err, sizeof err) == static_cast<ssize_t>(sizeof err) ? err : 0;
}

FILE* OpenToolStream(const char* path, char* const argv[], int inFd) {
    int output[2];
    int status[2];
    if (pipe2(output, O_CLOEXEC) != 0) {
        return nullptr;
    }
    if (pipe2(status, O_CLOEXEC) != 0) {
        int err = errno;
        CloseBoth(output);
        errno = err;
        return nullptr;
    }
    const pid_t pid = SpawnTool(ToolStart{path, argv, inFd, output[1], status[1], getpid()});
    if (pid < 0) {
        int err = errno;
        CloseBoth(output);
        CloseBoth(status);
        errno = err;
        return nullptr;
    }
    close(output[1]);
    close(status[1]);
    int execErr = ReadExecFailure(status[0]);
    close(status[0]);
    if (execErr != 0) {
        close(output[0]);
        posix::Reap(pid);
        errno = execErr;
        return nullptr;
    }
    FILE* stream = fdopen(output[0], "r");
    if (stream == nullptr) {
        int err = errno;
        close(output[0]);
        kill(pid, SIGKILL);
        posix::Reap(pid);
        errno = err;
        return nullptr;
    }
    Remember(stream, pid);
    return stream;
}

}  // namespace

FILE* CORXPopen(const char* path, const char* mode, ...) {
    if (path == nullptr || mode == nullptr || std::strcmp(mode, "r") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    va_list args;
    va_start(args, mode);
    std::vector<char*> argv = CollectArgs(path, args);
    va_end(args);
    return OpenToolStream(path, argv.data(), -1);
}

FILE* CORXPopenWithInput(int inputFd, const char* path, const char* mode, ...) {
    if (inputFd < 0) {
        errno = EINVAL;
        return nullptr;
    }
    FILE* stream = nullptr;
    if (path == nullptr || mode == nullptr || std::strcmp(mode, "r") != 0) {
        errno = EINVAL;
    } else {
        va_list args;
        va_start(args, mode);
        std::vector<char*> argv = CollectArgs(path, args);
        va_end(args);
        stream = OpenToolStream(path, argv.data(), inputFd);
    }
    const int err = errno;
    close(inputFd);
    errno = err;
    return stream;
}

int CORXPclose(FILE* stream) {
    pid_t pid = -1;
    if (stream == nullptr || !Forget(stream, pid)) {
        errno = EINVAL;
        return -1;
    }
    fclose(stream);
    return posix::Reap(pid);
}

pid_t CORXToolPid(FILE* stream) {
    const pid_t pid = stream == nullptr ? -1 : PidOf(stream);
    if (pid < 0) {
        errno = EINVAL;
    }
    return pid;
}
