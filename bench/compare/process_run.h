// Programs run as separate processes, timed from spawn to reaping, as a web
// server runs one request per process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

double SecondsBetween(Clock::time_point from, Clock::time_point to);

// This process's environment with some variables added or replaced.
class ProcessEnv {
public:
    explicit ProcessEnv(const std::map<std::string, std::string>& overrides = {});
    ProcessEnv(const ProcessEnv& other);
    ProcessEnv& operator=(const ProcessEnv&) = delete;
    char* const* envp() const { return pointers_.data(); }
    // A copy with further variables added or replaced.
    ProcessEnv With(const std::map<std::string, std::string>& overrides) const;

private:
    void point();
    std::map<std::string, std::string> vars_;
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

struct ProcessResult {
    int status = -1;  // as wait4 reports it
    std::string out;
    double seconds = 0;  // from the spawn to the reaping
    long maxRssKiB = 0;
    bool ok() const;  // exited with 0
};

// A spawned process with its standard output on a pipe, stdin and stderr on /dev/null.
class Launch {
public:
    Launch(const std::vector<std::string>& argv, const ProcessEnv& env);
    ~Launch();
    Launch(Launch&& other) noexcept;
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;

    pid_t pid() const { return pid_; }
    Clock::time_point started() const { return started_; }
    // Takes the next line of its output (without the newline); the time it arrived is lineTime().
    std::string ReadLine();
    Clock::time_point lineTime() const { return lineTime_; }
    // Reads the rest of the output (what ReadLine took is not in it) and reaps the process.
    ProcessResult Finish();

private:
    pid_t pid_ = -1;
    int outFd_ = -1;
    Clock::time_point started_;
    Clock::time_point lineTime_;
    std::string out_;
};

ProcessResult Run(const std::vector<std::string>& argv, const ProcessEnv& env);

}  // namespace bench
