// Code run in a forked child, for tests that need real concurrency, identities and signals.
// The body must report through its output and result: a test assertion in the child
// reaches only the child's copy of the test runner, which never reports.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace testkit {

// The exit code of a child whose body threw; its output then ends with what was thrown.
constexpr int kChildThrew = 98;

struct ChildResult {
    int exitCode = -1;  // -1 when a signal ended the child
    int signal = 0;     // the signal that ended it, else 0
    std::string output;
};

class Child {
public:
    // The child runs body, sends back what it put in output and exits with body's result.
    // Every exception ends the child with kChildThrew, so that none unwinds into the child's
    // copy of the test runner; a child still running after `lifetime` is ended by SIGALRM.
    explicit Child(const std::function<int(std::string& output)>& body,
                   std::chrono::seconds lifetime = std::chrono::seconds(60));
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    ChildResult Wait();

private:
    pid_t pid_ = -1;
    int outputFd_ = -1;
};

ChildResult RunInChild(const std::function<int(std::string& output)>& body,
                       std::chrono::seconds lifetime = std::chrono::seconds(60));

// Runs a check in a child; its report is empty when the check returned "", else what the
// check returned, with how the child ended when it did not end by returning.
std::string CheckInChild(const std::function<std::string()>& check,
                         std::chrono::seconds lifetime = std::chrono::seconds(60));

// Drops every id of the calling process to the user "nobody"; false on failure.
bool BecomeNobody();

}  // namespace testkit
