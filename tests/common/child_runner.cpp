/*
 * Forks a child that runs a function and sends its output back through a pipe, while its exit
 * status tells how it ended. Child holds the process id and the pipe's read end until Wait() has
 * used both; RunInChild and CheckInChild wrap that into one call.
 */
#include "child_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace testkit {

namespace {

// One write may take only part of the text, so it goes on from where the last one stopped. Any
// error but an interruption drops the rest.
void WriteAll(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t put = write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return;
        }
        done += static_cast<std::size_t>(put);
    }
}

// Runs in the child and never returns.
[[noreturn]] void RunBody(const std::function<int(std::string& output)>& body, int fd,
                          std::chrono::seconds lifetime) {
    // Set before the body starts, so that a body that hangs is ended as well. A lifetime of 0
    // would set no alarm.
    alarm(static_cast<unsigned>(lifetime.count()));
    std::string output;
    // Stays in force when body throws, as the assignment below is then never reached.
    int code = kChildThrew;
    try {
        code = body(output);
    } catch (const std::exception& error) {
        output += std::string("threw: ") + error.what();
    } catch (...) {
        output += "threw something that is not a std::exception";
    }
    WriteAll(fd, output);
    // Leaves without running the exit handlers and destructors of the copied test runner.
    _exit(code);
}

}  // namespace

Child::Child(const std::function<int(std::string& output)>& body, std::chrono::seconds lifetime) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    pid_ = fork();
    if (pid_ < 0) {
        close(fds[0]);
        close(fds[1]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid_ == 0) {
        close(fds[0]);
        RunBody(body, fds[1], lifetime);
    }
    // The parent's copy of the write end must go, or Wait() would never meet the end of the
    // output.
    close(fds[1]);
    outputFd_ = fds[0];
}

Child::~Child() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        // Collects the killed child and closes the pipe. After an earlier Wait() pid_ is -1 and
        // nothing is left to do.
        Wait();
    }
}

// Reads to the end before waiting for the exit: a child with more output than the pipe holds
// blocks until someone reads. Call it once, as it gives up both the pipe and the process id.
ChildResult Child::Wait() {
    ChildResult result;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(outputFd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    close(outputFd_);
    outputFd_ = -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

ChildResult RunInChild(const std::function<int(std::string& output)>& body,
                       std::chrono::seconds lifetime) {
    return Child(body, lifetime).Wait();
}

std::string CheckInChild(const std::function<std::string()>& check, std::chrono::seconds lifetime) {
    const ChildResult result = RunInChild(
        [&](std::string& output) {
            output = check();
            return 0;
        },
        lifetime);
    // A check that throws "x" is reported as "threw: x (the child ended with exit code 98)", so a
    // check that did not finish never looks like an empty, passing report.
    if (result.exitCode == 0) {
        return result.output;
    }
    const std::string end = result.signal != 0 ? "signal " + std::to_string(result.signal)
                                               : "exit code " + std::to_string(result.exitCode);
    return result.output + " (the child ended with " + end + ")";
}

bool BecomeNobody() {
    const passwd* nobody = getpwnam("nobody");
    // Groups go first and the user id last, because without root's user id the process may no
    // longer change its groups.
    return nobody != nullptr && setgroups(0, nullptr) == 0 &&
           setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) == 0 &&
           setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) == 0;
}

}  // namespace testkit
