#include "scgi_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

volatile sig_atomic_t gStopRequested = 0;

void RequestStop(int) { gStopRequested = 1; }

// Only interrupts the wait, so that the loop reaps.
void NoteChild(int) {}

const int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

void SetHandler(int signal, void (*handler)(int)) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

int ReapChildren() {
    int reaped = 0;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
        ++reaped;
    }
    return reaped;
}

[[noreturn]] void RunChild(int listener, int connection, const sigset_t& maskAtStart,
                           const std::function<void(int connection)>& serveConnection) {
    close(listener);
    // The request's own forks must be able to wait for their children, and a stop of the front
    // does not cut a request short.
    SetHandler(SIGCHLD, SIG_DFL);
    for (int signal : kStopSignals) {
        SetHandler(signal, SIG_DFL);
    }
    sigprocmask(SIG_SETMASK, &maskAtStart, nullptr);
    serveConnection(connection);
    close(connection);
    _exit(0);
}

}  // namespace

int FrontMaxChildren() {
    const char* text = std::getenv("ZUVO_FRONT_MAX_CHILDREN");
    const std::string_view value = text != nullptr ? text : "";
    int number = 0;
    const auto result = std::from_chars(value.data(), value.data() + value.size(), number);
    const bool valid = !value.empty() && result.ec == std::errc() &&
                       result.ptr == value.data() + value.size() && number >= 1 && number <= 65536;
    return valid ? number : kDefaultFrontMaxChildren;
}

int RunScgiServer(int listener, int maxChildren,
                  const std::function<void(int connection)>& serveConnection) {
    sigset_t handled, maskAtStart;
    sigemptyset(&handled);
    sigaddset(&handled, SIGCHLD);
    for (int signal : kStopSignals) {
        sigaddset(&handled, signal);
    }
    // Blocked but while waiting, so that no signal falls between a test and the wait.
    sigprocmask(SIG_BLOCK, &handled, &maskAtStart);
    sigset_t whileWaiting = maskAtStart;
    for (int signal : kStopSignals) {
        sigdelset(&whileWaiting, signal);
    }
    sigdelset(&whileWaiting, SIGCHLD);
    SetHandler(SIGCHLD, NoteChild);
    for (int signal : kStopSignals) {
        SetHandler(signal, RequestStop);
    }

    int running = 0;
    while (gStopRequested == 0) {
        running -= ReapChildren();
        pollfd waiting = {listener, POLLIN, 0};
        // At the limit only a child's end is waited for; new connections wait in the backlog.
        const int ready = ppoll(&waiting, running < maxChildren ? 1 : 0, nullptr, &whileWaiting);
        if (ready <= 0 || (waiting.revents & POLLIN) == 0) {
            continue;
        }
        const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            continue;
        }
        const pid_t child = fork();
        if (child == 0) {
            RunChild(listener, connection, maskAtStart, serveConnection);
        }
        if (child < 0) {
            syslog(LOG_ERR, "the front cannot fork for a request: %s", std::strerror(errno));
        } else {
            ++running;
        }
        close(connection);
    }
    sigprocmask(SIG_SETMASK, &maskAtStart, nullptr);
    return 0;
}
