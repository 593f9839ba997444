/*
 * Runs a function in a forked process and brings its text back over a pipe and its result as the
 * exit code. The constructor forks, and wait drains the pipe before it reaps the child. A child
 * nobody waited for is killed and reaped by the destructor.
 */
#include "child_process.h"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace {

constexpr unsigned kChildLifetimeSeconds = 60;

void writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return;
        }
        done += static_cast<std::size_t>(put);
    }
}

}  // namespace

Child::Child(const std::function<int(std::string& output)>& body) : pid_(-1), outputFd_(-1) {
    int fds[2];
    if (pipe(fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        ::close(fds[0]);
        alarm(kChildLifetimeSeconds);
        std::string output;
        int code = 97;
        try {
            code = body(output);
        } catch (...) {
            // Sets an exception in body apart from the codes body returns itself.
            code = 98;
        }
        writeAll(fds[1], output);
        // _exit skips the atexit handlers and stdio buffers inherited from the parent, which would
        // otherwise run or be written a second time.
        _exit(code);
    }
    ::close(fds[1]);
    outputFd_ = fds[0];
}

Child::~Child() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        wait();
    }
}

ChildResult Child::wait() {
    ChildResult result{-1, {}};
    char buffer[4096];
    // Reading to end of file comes before waitpid: a child with more output than the pipe holds
    // would block in write and never exit.
    for (;;) {
        ssize_t got = ::read(outputFd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(outputFd_);
    outputFd_ = -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Marks the child as reaped, so the destructor does not signal a pid the system may have given
    // to another process.
    pid_ = -1;
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    }
    return result;
}

ChildResult runInChild(const std::function<int(std::string& output)>& body) {
    return Child(body).wait();
}

bool becomeNobody() {
    const passwd* nobody = getpwnam("nobody");
    // Groups and group ids go first, because changing them needs the privilege that setresuid
    // gives up.
    return nobody != nullptr && setgroups(0, nullptr) == 0 &&
           setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) == 0 &&
           setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) == 0;
}
