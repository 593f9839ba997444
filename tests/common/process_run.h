// Programs run as separate processes, timed from spawn to reaping, as a web server runs one
// request per process; their output read through pipes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testkit {

using Clock = std::chrono::steady_clock;

double SecondsBetween(Clock::time_point from, Clock::time_point to);

// This process's environment with some variables added or replaced, ready for execve.
class Environment {
public:
    explicit Environment(const std::map<std::string, std::string>& overrides = {});
    Environment(const Environment& other);
    Environment& operator=(const Environment&) = delete;

    // A copy with further variables added or replaced.
    Environment With(const std::map<std::string, std::string>& overrides) const;
    // NAME=VALUE entries.
    const std::vector<std::string>& entries() const { return entries_; }
    char* const* envp() const { return pointers_.data(); }

private:
    void Point();
    std::map<std::string, std::string> vars_;
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

struct ProcessRun {
    int status = -1;  // as waitpid reports it
    std::string out;
    std::string err;     // empty unless Streams::keepErr
    double seconds = 0;  // from the spawn to the reaping
    long maxRssKiB = 0;
    bool ok() const;  // exited with 0
};

struct Streams {
    std::string input = "/dev/null";  // a file opened as standard input
    // Standard error on a pipe too, for programs that write little there; else /dev/null.
    bool keepErr = false;
};

// A spawned process with its standard output on a pipe.
class Launch {
public:
    Launch(const std::vector<std::string>& argv, const Environment& env,
           const Streams& streams = {});
    ~Launch();
    Launch(Launch&& other) noexcept;
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;

    pid_t pid() const { return pid_; }
    Clock::time_point started() const { return started_; }
    // Takes the next line of its output (without the newline); the time it arrived is lineTime().
    std::string ReadLine();
    Clock::time_point lineTime() const { return lineTime_; }
    // Whether its output has ended and every line of it was taken.
    bool OutputEnded() const { return outputEnded_ && out_.empty(); }
    // Reads the rest of the output (what ReadLine took is not in it) and reaps the process.
    ProcessRun Finish();

private:
    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    Clock::time_point started_;
    Clock::time_point lineTime_;
    std::string out_;
    bool outputEnded_ = false;
};

// Throws when the program cannot be started.
ProcessRun Run(const std::vector<std::string>& argv, const Environment& env = Environment(),
               const Streams& streams = {});

}  // namespace testkit
