/*
 * Starts the turn broker as a child process and holds the constructor until its socket is ready
 * for every user. The destructor ends the child and collects it before the socket's folder goes
 * away.
 */
#include "broker_process.h"

#include "wait_until.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace testkit {

namespace {

// Everything the child needs is made before the fork: a test's other threads may hold the
// allocator's lock at that moment.
pid_t SpawnBroker(const std::string& socket, int machineCap, int share) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // A match at position 0 means the entry starts with that name. Inherited settings are
        // dropped, so each name occurs at most once and an unset share stays unset.
        if (text.rfind("ZUVO_MACHINE_CAP=", 0) != 0 && text.rfind("ZUVO_MACHINE_SHARE=", 0) != 0) {
            environment.push_back(text);
        }
    }
    environment.push_back("ZUVO_MACHINE_CAP=" + std::to_string(machineCap));
    if (share > 0) {
        environment.push_back("ZUVO_MACHINE_SHARE=" + std::to_string(share));
    }
    // Holds pointers into the strings of environment, so it is filled only after the last
    // push_back: a reallocation would leave them dangling.
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    const std::string binary = TURNS_BINARY;
    std::vector<char*> argv = {const_cast<char*>(binary.c_str()), const_cast<char*>(socket.c_str()),
                               nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        execve(binary.c_str(), argv.data(), envp.data());
        // Reached only when execve fails; _exit skips the exit handlers and stream buffers copied
        // from the test.
        _exit(127);
    }
    return pid;
}

}  // namespace

// The members are initialised in the order of their declaration: the folder gives the socket path,
// and the path is needed to start the child.
TurnBroker::TurnBroker(int machineCap, int share)
    : socket_(folder_.Path("turns.socket")), pid_(SpawnBroker(socket_, machineCap, share)) {
    chmod(folder_.Root().c_str(), 0755);
    struct stat st {};
    // The socket file alone is not enough: until its mode is 0666, other users could not connect.
    const bool listening =
        pid_ > 0 &&
        WaitUntil(
            [this, &st] { return stat(socket_.c_str(), &st) == 0 && (st.st_mode & 0777) == 0666; },
            std::chrono::seconds(10), std::chrono::milliseconds(1));
    if (!listening) {
        throw std::runtime_error("the turn broker does not listen on " + socket_);
    }
}

TurnBroker::~TurnBroker() {
    // The constructor throws unless pid_ is positive, so this signal goes to that one child.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

}  // namespace testkit
