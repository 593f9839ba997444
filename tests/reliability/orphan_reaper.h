// Makes this process the child subreaper, so that detached workers and their
// tools come back to it when their parents end, and records how each ended.
// Only the thread that runs requests may use it, between requests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace reliability {

struct Ended {
    pid_t pid = 0;
    // "worker" (leads its own session), "tool" (openssl), or "request" for a
    // request's other processes: its intermediate child, sanitizer helpers.
    std::string kind;
    int status = 0;  // as waitpid reports it
};

class OrphanReaper {
public:
    OrphanReaper();
    ~OrphanReaper();
    OrphanReaper(const OrphanReaper&) = delete;
    OrphanReaper& operator=(const OrphanReaper&) = delete;

    // Collects every child that has ended so far.
    std::vector<Ended> CollectEnded();
    // The wait status of this child once it ends; none when it outlives the limit.
    std::optional<int> WaitFor(pid_t pid, std::chrono::milliseconds limit);
    // Whether the child has ended, without collecting it.
    static bool HasEnded(pid_t pid);
    // Whether any child, living or zombie, is left (the test's own turn broker aside).
    static bool HasChildren();
    // Collects children until none is left; whether that happened within the limit.
    bool AwaitNoChildren(std::chrono::milliseconds limit);

private:
    std::optional<Ended> CollectOne(pid_t pid);
    std::map<pid_t, Ended> ended_;
};

// "exit N", "signal N" or "running" for a wait status.
std::string DescribeStatus(const std::optional<int>& status);

}  // namespace reliability
