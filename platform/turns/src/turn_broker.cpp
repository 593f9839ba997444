#include "turn_broker.h"

#include "zuvo_turns/turn_socket.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <map>
#include <vector>

namespace zuvo::turns {

namespace {

volatile std::sig_atomic_t gStop = 0;

constexpr int kAcceptsPerRound = 64;

void OnStop(int /*signo*/) { gStop = 1; }

// The stop signals stay blocked but in the wait, so that none is missed between check and wait.
sigset_t InstallStopHandlers() {
    sigset_t stops;
    sigemptyset(&stops);
    struct sigaction action {};
    action.sa_handler = OnStop;
    sigemptyset(&action.sa_mask);
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(signo, &action, nullptr);
        sigaddset(&stops, signo);
    }
    signal(SIGPIPE, SIG_IGN);
    sigset_t waiting;
    sigprocmask(SIG_BLOCK, &stops, &waiting);
    return waiting;
}

class Broker {
public:
    Broker(int listenFd, TurnQueue& queue) : listenFd_(listenFd), queue_(queue) {}

    bool Serve(const sigset_t& waiting) {
        std::vector<pollfd> fds;
        while (gStop == 0) {
            fds.assign(1, pollfd{listenFd_, POLLIN, 0});
            for (const auto& entry : owners_) {
                fds.push_back(pollfd{entry.first, POLLIN, 0});
            }
            if (ppoll(fds.data(), fds.size(), nullptr, &waiting) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return false;
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents != 0) {
                    Read(fds[i].fd);
                }
            }
            if (fds[0].revents != 0) {
                AcceptARound();
            }
            SendGrants();
            TellArrivalsInLine();
        }
        return true;
    }

private:
    // A bounded round, so that a user who connects without end cannot keep the broker from
    // its waiting workers' grants and ends: the rest of the backlog waits for the next round.
    void AcceptARound() {
        for (int taken = 0; taken < kAcceptsPerRound; ++taken) {
            const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // Out of descriptors, the pending connections wait while a turn ends.
                if (errno == EMFILE || errno == ENFILE) {
                    const timespec pause{0, 10 * 1000 * 1000};
                    nanosleep(&pause, nullptr);
                }
                return;
            }
            ucred peer{};
            socklen_t length = sizeof peer;
            if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
                perUser_[peer.uid] >= kMaxConnectionsOfAUser) {
                close(fd);
                continue;
            }
            ++perUser_[peer.uid];
            owners_[fd] = peer.uid;
            // The descriptor names the worker: it is left before it closes and can be reused.
            queue_.Arrive(static_cast<WaiterId>(fd), peer.uid);
            arrivals_.push_back(fd);
        }
    }

    // A worker sends nothing; whatever it sends is dropped, and its end frees its place.
    void Read(int fd) {
        char buffer[64];
        const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            Drop(fd);
        }
    }

    void Drop(int fd) {
        const auto entry = owners_.find(fd);
        if (entry == owners_.end()) {
            return;
        }
        queue_.Leave(static_cast<WaiterId>(fd));
        if (--perUser_[entry->second] == 0) {
            perUser_.erase(entry->second);
        }
        owners_.erase(entry);
        arrivals_.erase(std::remove(arrivals_.begin(), arrivals_.end(), fd), arrivals_.end());
        close(fd);
    }

    // Every worker learns at its arrival whether it runs or waits, so that none that can run
    // says it is queued meanwhile.
    void TellArrivalsInLine() {
        std::vector<int> failed;
        for (int fd : arrivals_) {
            if (send(fd, &kQueued, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1) {
                failed.push_back(fd);
            }
        }
        arrivals_.clear();
        for (int fd : failed) {
            Drop(fd);
        }
    }

    void SendGrants() {
        for (;;) {
            const std::vector<WaiterId> granted = queue_.Grant();
            if (granted.empty()) {
                return;
            }
            std::vector<int> failed;
            for (WaiterId id : granted) {
                const int fd = static_cast<int>(id);
                arrivals_.erase(std::remove(arrivals_.begin(), arrivals_.end(), fd),
                                arrivals_.end());
                if (send(fd, &kGrant, 1, MSG_DONTWAIT | MSG_NOSIGNAL) != 1) {
                    failed.push_back(fd);
                }
            }
            // A worker gone before its grant frees that turn for the next in line.
            if (failed.empty()) {
                return;
            }
            for (int fd : failed) {
                Drop(fd);
            }
        }
    }

    int listenFd_;
    TurnQueue& queue_;
    std::map<int, uid_t> owners_;
    std::map<uid_t, int> perUser_;
    // Accepted since the last grants, and not told yet.
    std::vector<int> arrivals_;
};

}  // namespace

bool ServeTurns(int listenFd, TurnQueue& queue) {
    const sigset_t waiting = InstallStopHandlers();
    return Broker(listenFd, queue).Serve(waiting);
}

}  // namespace zuvo::turns
