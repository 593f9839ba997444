/*
 * Starts a program with posix_spawn, collects its standard output through a pipe and reaps it with
 * wait4 for its status, wall time and peak memory. A Launch owns the child and the pipe's read end
 * from construction until Finish, which the destructor calls if nobody did. ReadLine and Finish
 * share one buffer, so lines can be taken while the child runs and the remainder is left for
 * Finish. ProcessEnv supplies the environment as the null-terminated pointer array that the spawn
 * needs.
 */
#include "process_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace bench {

double SecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

ProcessEnv::ProcessEnv(const std::map<std::string, std::string>& overrides) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::size_t equals = text.find('=');
        if (equals != std::string::npos) {
            vars_[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (const auto& [name, value] : overrides) {
        vars_[name] = value;
    }
    point();
}

// The copy rebuilds its pointers, because copied ones would still lead into the strings of other.
ProcessEnv::ProcessEnv(const ProcessEnv& other) : vars_(other.vars_) { point(); }

ProcessEnv ProcessEnv::With(const std::map<std::string, std::string>& overrides) const {
    ProcessEnv copy(*this);
    for (const auto& [name, value] : overrides) {
        copy.vars_[name] = value;
    }
    copy.point();
    return copy;
}

void ProcessEnv::point() {
    entries_.clear();
    for (const auto& [name, value] : vars_) {
        entries_.push_back(name + "=" + value);
    }
    // Pointers are taken once entries_ is complete: a push_back that reallocates the vector moves
    // the strings and could leave earlier pointers dangling.
    pointers_.clear();
    for (std::string& entry : entries_) {
        pointers_.push_back(entry.data());
    }
    pointers_.push_back(nullptr);
}

bool ProcessResult::ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

Launch::Launch(const std::vector<std::string>& argv, const ProcessEnv& env) {
    int out[2];
    // Close-on-exec keeps both pipe ends from leaking into other children; adddup2 gives this
    // child descriptor 1 without that flag.
    if (pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    started_ = Clock::now();
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.envp());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held the write end open, reading would never reach end of file.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(rc));
    }
    outFd_ = out[0];
}

Launch::~Launch() {
    if (pid_ > 0) {
        Finish();
    }
}

Launch::Launch(Launch&& other) noexcept
    : pid_(other.pid_),
      outFd_(other.outFd_),
      started_(other.started_),
      lineTime_(other.lineTime_),
      out_(std::move(other.out_)) {
    // Without this the moved-from object's destructor would wait for a child it no longer owns.
    other.pid_ = -1;
    other.outFd_ = -1;
}

std::string Launch::ReadLine() {
    char buffer[4096];
    while (out_.find('\n') == std::string::npos && outFd_ >= 0) {
        const ssize_t got = read(outFd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        out_.append(buffer, static_cast<std::size_t>(got));
    }
    lineTime_ = Clock::now();
    const std::size_t end = out_.find('\n');
    // With "a\nb" buffered this returns "a" and keeps "b"; at end of output the unterminated "b"
    // comes back whole, and after that an empty string.
    const std::string line = out_.substr(0, end);
    out_.erase(0, end == std::string::npos ? out_.size() : end + 1);
    return line;
}

ProcessResult Launch::Finish() {
    ProcessResult result;
    char buffer[4096];
    // The pipe is drained before wait4, as a child blocked on a full pipe would never exit.
    while (outFd_ >= 0) {
        const ssize_t got = read(outFd_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            close(outFd_);
            outFd_ = -1;
            break;
        }
        out_.append(buffer, static_cast<std::size_t>(got));
    }
    rusage usage{};
    while (wait4(pid_, &result.status, 0, &usage) < 0 && errno == EINTR) {
    }
    result.seconds = SecondsBetween(started_, Clock::now());
    result.maxRssKiB = usage.ru_maxrss;
    result.out = std::move(out_);
    pid_ = -1;
    return result;
}

ProcessResult Run(const std::vector<std::string>& argv, const ProcessEnv& env) {
    return Launch(argv, env).Finish();
}

}  // namespace bench
