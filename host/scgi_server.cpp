#include "scgi_server.h"

#include "front_admission.h"
#include "front_setting.h"
#include "login_identity.h"
#include "user_children.h"
#include "zuvo_log_text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

namespace {

volatile sig_atomic_t gStopRequested = 0;

void RequestStop(int) { gStopRequested = 1; }

// Only interrupts the wait, so that the loop reaps.
void NoteChild(int) {}

const int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// What ps shows for a child still waiting for a connection; a serving one takes the front's name.
const char* const kIdleName = "webapi-idle";

void SetHandler(int signal, void (*handler)(int)) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

using Clock = std::chrono::steady_clock;

// A fork of the front takes longer than a child's whole request, whose admission would otherwise
// wait behind it, often on the same CPU: while another child still waits in accept, the refill
// waits up to this long for a child that has taken a connection to answer it.
constexpr auto kRefillHold = std::chrono::milliseconds(2);
// A client's next request on its kept-alive connection follows the answer within a fraction of
// this: while two children still wait in accept, the refill also waits for the children to be
// quiet this long.
constexpr auto kRefillQuiet = std::chrono::milliseconds(1);

// How long a stopping front waits for its children in accept to end, and for one that took a
// connection to say so, before it ends those it still takes for waiting.
constexpr auto kEndWait = std::chrono::seconds(1);

struct Child {
    int channel = -1;
    bool busy = false;                           // it has taken a connection
    std::optional<Clock::time_point> answering;  // since when it serves a connection unanswered
};

using Children = std::map<pid_t, Child>;

int AcceptOne(int listener) {
    for (;;) {
        const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0 || (errno != EINTR && errno != ECONNABORTED)) {
            return connection;
        }
    }
}

[[noreturn]] void RunChild(pid_t front, int listener, int channel, const Children& others,
                           const sigset_t& maskAtStart, const ConnectionServer& serve) {
    for (const auto& [pid, other] : others) {
        if (other.channel >= 0) {
            close(other.channel);
        }
    }
    char name[16] = {};
    prctl(PR_GET_NAME, name);
    prctl(PR_SET_NAME, kIdleName);
    // A child still waiting ends with the front, so that no stale pool holds the socket. The
    // front's pid is taken before the fork: read here, that of a front already dead is init's.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != front) {
        _exit(1);
    }
    // The request's own forks must be able to wait for their children, and a stop of the front
    // does not cut a request short.
    SetHandler(SIGCHLD, SIG_DFL);
    for (int signal : kStopSignals) {
        SetHandler(signal, SIG_DFL);
    }
    sigprocmask(SIG_SETMASK, &maskAtStart, nullptr);
    NoteInheritedLimits();
    const int connection = AcceptOne(listener);
    if (connection < 0) {
        _exit(1);
    }
    prctl(PR_SET_PDEATHSIG, 0);
    prctl(PR_SET_NAME, name);
    close(listener);
    TellConnectionTaken(channel);
    serve(connection, channel);
    close(connection);
    _exit(0);
}

class Front {
public:
    Front(int listener, const FrontLimits& limits, const sigset_t& maskAtStart,
          const ConnectionServer& serve)
        : listener_(listener), limits_(limits), maskAtStart_(maskAtStart), serve_(serve) {}

    // When the refill is held for a child's answer (kRefillHold); none when it is not held.
    std::optional<Clock::time_point> RefillHeldUntil(Clock::time_point now) const {
        std::optional<Clock::time_point> until;
        for (const auto& [pid, child] : children_) {
            if (child.answering && now < *child.answering + kRefillHold) {
                until = std::min(until.value_or(Clock::time_point::max()),
                                 *child.answering + kRefillHold);
            }
        }
        if (IdleChildren() > 1 && now < lastMessage_ + kRefillQuiet) {
            until = std::min(until.value_or(Clock::time_point::max()), lastMessage_ + kRefillQuiet);
        }
        return until && IdleChildren() > 0 ? until : std::nullopt;
    }

    // False when a fork failed: the pool is short until a later try.
    bool FillPool() {
        while (IdleChildren() < kFrontPoolChildren &&
               static_cast<int>(children_.size()) < limits_.maxChildren) {
            if (!ForkChild()) {
                return false;
            }
        }
        return true;
    }

    void Reap() {
        pid_t pid;
        while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0) {
            const auto found = children_.find(pid);
            if (found == children_.end()) {
                continue;
            }
            if (found->second.channel >= 0) {
                close(found->second.channel);
            }
            users_.End(pid);
            children_.erase(found);
        }
    }

    // Until a child writes, a signal comes, or the timeout given passes.
    void Wait(const sigset_t& whileWaiting, std::optional<Clock::duration> timeout) {
        std::vector<pollfd> waiting;
        std::vector<pid_t> pids;
        for (const auto& [pid, child] : children_) {
            if (child.channel >= 0) {
                waiting.push_back({child.channel, POLLIN, 0});
                pids.push_back(pid);
            }
        }
        timespec limit{};
        if (timeout) {
            const auto nanoseconds =
                std::chrono::duration_cast<std::chrono::nanoseconds>(*timeout).count();
            limit = {static_cast<time_t>(nanoseconds / 1000000000), nanoseconds % 1000000000};
        }
        if (ppoll(waiting.data(), waiting.size(), timeout ? &limit : nullptr, &whileWaiting) <= 0) {
            return;
        }
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i].revents != 0) {
                Answer(pids[i]);
            }
        }
    }

    // The children still waiting end with the front; serving ones finish their request, also
    // one that took its connection as the front stopped, whose word of it is still unread.
    void EndPool(const sigset_t& whileWaiting) {
        // No child takes a connection from now on: those waiting in accept end on their own.
        shutdown(listener_, SHUT_RD);
        const Clock::time_point until = Clock::now() + kEndWait;
        for (Reap(); IdleChildren() > 0 && Clock::now() < until; Reap()) {
            Wait(whileWaiting, std::max(Clock::duration::zero(), until - Clock::now()));
        }
        for (auto& [pid, child] : children_) {
            if (!child.busy) {
                kill(pid, SIGKILL);
            }
            if (child.channel >= 0) {
                close(child.channel);
            }
        }
    }

private:
    int IdleChildren() const {
        int idle = 0;
        for (const auto& entry : children_) {
            idle += entry.second.busy ? 0 : 1;
        }
        return idle;
    }

    bool ForkChild() {
        int frontEnd = -1, childEnd = -1;
        if (!MakeAdmissionChannel(frontEnd, childEnd)) {
            syslog(LOG_ERR, "the front cannot make a child's channel: %s", std::strerror(errno));
            return false;
        }
        const pid_t front = getpid();
        const pid_t pid = fork();
        if (pid == 0) {
            close(frontEnd);
            RunChild(front, listener_, childEnd, children_, maskAtStart_, serve_);
        }
        close(childEnd);
        if (pid < 0) {
            syslog(LOG_ERR, "the front cannot fork for a request: %s", std::strerror(errno));
            close(frontEnd);
            return false;
        }
        children_[pid] = Child{frontEnd, false, std::nullopt};
        return true;
    }

    void Answer(pid_t pid) {
        lastMessage_ = Clock::now();
        Child& child = children_[pid];
        const ChildMessage message = ReadChildMessage(child.channel);
        switch (message.kind) {
            case ChildMessageKind::kTaken:
                child.busy = true;
                child.answering = Clock::now();
                return;
            case ChildMessageKind::kAdmission: {
                child.busy = true;
                Admission admission;
                admission.admitted = users_.Admit(pid, message.user, limits_.userChildren);
                if (admission.admitted) {
                    admission.identity = logins_.Find(message.user, Clock::now());
                }
                SendAdmission(child.channel, admission);
                return;
            }
            case ChildMessageKind::kNone:
                return;
            case ChildMessageKind::kGone:
                // Answered or ending: it is reaped soon, and no longer counts as waiting for a
                // connection nor against its user's share.
                child.busy = true;
                child.answering.reset();
                users_.End(pid);
                close(child.channel);
                child.channel = -1;
                return;
        }
    }

    int listener_;
    FrontLimits limits_;
    const sigset_t& maskAtStart_;
    const ConnectionServer& serve_;
    Children children_;
    UserChildren users_;
    LoginCache logins_;
    Clock::time_point lastMessage_;
};

}  // namespace

int FrontMaxChildren() {
    return FrontSetting("ZUVO_FRONT_MAX_CHILDREN", 1, 65536, kDefaultFrontMaxChildren);
}

int RunScgiServer(int listener, const FrontLimits& limits, const ConnectionServer& serve) {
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
    // The children block in accept, and the kernel wakes one of them per connection.
    fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) & ~O_NONBLOCK);

    Front front(listener, limits, maskAtStart, serve);
    while (gStopRequested == 0) {
        front.Reap();
        const Clock::time_point now = Clock::now();
        const std::optional<Clock::time_point> held = front.RefillHeldUntil(now);
        if (held) {
            front.Wait(whileWaiting, *held - now);
        } else {
            // A fork that failed is tried again within a second.
            const bool filled = front.FillPool();
            front.Wait(whileWaiting, filled
                                         ? std::nullopt
                                         : std::optional<Clock::duration>(std::chrono::seconds(1)));
        }
    }
    front.EndPool(whileWaiting);
    sigprocmask(SIG_SETMASK, &maskAtStart, nullptr);
    return 0;
}
