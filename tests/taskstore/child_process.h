// Forked helper processes for tests that need real concurrency, identities and signals.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

struct ChildResult {
    int exitCode;  // -1 when a signal ended the child
    std::string output;
};

class Child {
public:
    // The child runs body, sends back what it put in output and exits with
    // body's result; a child stuck for a minute is ended by SIGALRM.
    explicit Child(const std::function<int(std::string& output)>& body);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    ChildResult wait();

private:
    pid_t pid_;
    int outputFd_;
};

ChildResult runInChild(const std::function<int(std::string& output)>& body);

// Drops every id of the calling process to the user "nobody"; false on failure.
bool becomeNobody();
