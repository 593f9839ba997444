/*
 * Starts a program with posix_spawn, reads its output through pipes and reaps it with wait4, which
 * also reports its peak memory. The Launch constructor opens the pipes and spawns; ReadLine may
 * then take lines one at a time, and Finish drains the rest, waits and returns a ProcessRun. Run
 * does all of this in one step. Bytes read past a line stay in out_ for the next ReadLine or for
 * Finish, and a pid_ of -1 marks a Launch that has nothing to reap.
 */
#include "process_run.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testkit {

namespace {

// Reads both pipes (either may be -1) until each is closed.
void ReadUntilClosed(int& outFd, int& errFd, std::string& out, std::string& err) {
    // poll ignores an entry with a negative descriptor, so a pipe that is absent or already closed
    // needs no special case.
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int* owners[2] = {&outFd, &errFd};
    int open = (outFd >= 0 ? 1 : 0) + (errFd >= 0 ? 1 : 0);
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, a hang-up without POLLIN too, because the read then
            // returns 0 and closes the pipe below.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // The caller's descriptor is set to -1 along with the polled one, so nothing
                // closes or reads it a second time.
                close(fds[i].fd);
                fds[i].fd = -1;
                *owners[i] = -1;
                --open;
            }
        }
    }
}

}  // namespace

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

Environment::Environment(const std::map<std::string, std::string>& overrides) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::size_t equals = text.find('=');
        vars_[text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
    }
    for (const auto& [name, value] : overrides) {
        vars_[name] = value;
    }
    Point();
}

// The pointers must lead into this object's own entries, so they are rebuilt and not copied.
Environment::Environment(const Environment& other) : vars_(other.vars_) { Point(); }

Environment Environment::With(const std::map<std::string, std::string>& overrides) const {
    Environment copy(*this);
    for (const auto& [name, value] : overrides) {
        copy.vars_[name] = value;
    }
    copy.Point();
    return copy;
}

void Environment::Point() {
    entries_.clear();
    for (const auto& [name, value] : vars_) {
        entries_.push_back(name + "=" + value);
    }
    pointers_.clear();
    // Pointers are taken only once entries_ is complete, since growing the vector could move the
    // strings they lead to.
    for (std::string& entry : entries_) {
        pointers_.push_back(entry.data());
    }
    pointers_.push_back(nullptr);
}

bool ProcessRun::ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

Launch::Launch(const std::vector<std::string>& argv, const Environment& env,
               const Streams& streams) {
    int out[2];
    int err[2] = {-1, -1};
    // Close-on-exec keeps the original pipe ends out of the program; the copies that dup2 makes as
    // descriptors 1 and 2 do not carry the flag.
    if (pipe2(out, O_CLOEXEC) != 0 || (streams.keepErr && pipe2(err, O_CLOEXEC) != 0)) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, streams.input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (streams.keepErr) {
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    started_ = Clock::now();
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.envp());
    posix_spawn_file_actions_destroy(&actions);
    // While this process kept a write end open, reading the pipe would never come to its end.
    close(out[1]);
    if (streams.keepErr) {
        close(err[1]);
    }
    // posix_spawn returns the error number itself, so rc is reported and not errno.
    if (rc != 0) {
        pid_ = -1;
        close(out[0]);
        if (streams.keepErr) {
            close(err[0]);
        }
        throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(rc));
    }
    outFd_ = out[0];
    errFd_ = err[0];
}

Launch::~Launch() {
    if (pid_ > 0) {
        // Only running out of memory while draining throws; a destructor cannot report it.
        try {
            // No signal is sent: this waits until the output is closed and the process ends by
            // itself.
            Finish();
        } catch (...) {
        }
    }
}

Launch::Launch(Launch&& other) noexcept
    : pid_(other.pid_),
      outFd_(other.outFd_),
      errFd_(other.errFd_),
      started_(other.started_),
      lineTime_(other.lineTime_),
      out_(std::move(other.out_)),
      outputEnded_(other.outputEnded_) {
    // The moved-from object must neither reap the process nor touch the pipes.
    other.pid_ = -1;
    other.outFd_ = -1;
    other.errFd_ = -1;
}

std::string Launch::ReadLine() {
    char buffer[4096];
    while (out_.find('\n') == std::string::npos && outFd_ >= 0) {
        const ssize_t got = read(outFd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            // Only a read of 0 means the end of the output; a failed read ends the loop but does
            // not set the flag.
            outputEnded_ = got == 0;
            break;
        }
        out_.append(buffer, static_cast<std::size_t>(got));
    }
    lineTime_ = Clock::now();
    const std::size_t end = out_.find('\n');
    // Without a newline, end is npos and all that is left becomes the line: "a\nb" gives "a", then
    // "b" once the output has ended.
    std::string line = out_.substr(0, end);
    out_.erase(0, end == std::string::npos ? out_.size() : end + 1);
    return line;
}

ProcessRun Launch::Finish() {
    ProcessRun run;
    // The pipes are drained before the wait, because a program blocked on a full pipe would never
    // exit.
    ReadUntilClosed(outFd_, errFd_, out_, run.err);
    rusage usage{};
    while (wait4(pid_, &run.status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.seconds = SecondsBetween(started_, Clock::now());
    run.maxRssKiB = usage.ru_maxrss;
    run.out = std::move(out_);
    // Tells the destructor that the process is already reaped.
    pid_ = -1;
    return run;
}

ProcessRun Run(const std::vector<std::string>& argv, const Environment& env,
               const Streams& streams) {
    return Launch(argv, env, streams).Finish();
}

}  // namespace testkit
