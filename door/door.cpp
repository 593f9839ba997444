#include "door.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kBufferSize = 16384;
// A client that ended its sending after its answer began keeps the pair while lighttpd still
// sends: until lighttpd has been quiet this long.
constexpr auto kQuietAfterTheEnd = std::chrono::milliseconds(100);
// Once lighttpd has ended and all of it reached the client, the door ends its own sending and
// reads what the client still sends, up to this long, before it closes: a close with unread bytes
// resets the connection, and a reset loses what the client has not read yet of its answer.
constexpr auto kLingerAfterTheAnswer = std::chrono::seconds(2);

using Clock = std::chrono::steady_clock;

// Bytes read from one side and not yet written to the other.
struct Flow {
    std::string pending;
    bool readEnded = false;    // the source sent its end
    bool sinkGone = false;     // the destination takes no more: what is read is dropped
    std::size_t received = 0;  // bytes read from the source so far

    bool Drained() const { return readEnded && pending.empty(); }
};

struct Pair;

// What an epoll event names: one side of a pair.
struct Side {
    Pair* pair;
    bool client;
};

// What epoll watches of one side, so that it is told only when that changes.
struct Watched {
    bool added = false;
    std::uint32_t events = 0;
};

struct Pair {
    int client = -1;
    int backend = -1;
    std::string address;
    Flow toBackend;
    Flow toClient;
    Side clientSide{this, true};
    Side backendSide{this, false};
    Watched clientWatched;
    Watched backendWatched;
    // The client has sent bytes that lighttpd has not answered with any yet.
    bool answerOwed = false;
    Clock::time_point lastAnswer;  // when lighttpd's bytes last came
    // Set once lighttpd has ended and all it sent reached the client: the pair closes then.
    Clock::time_point lingerUntil = Clock::time_point::max();
};

struct Address {
    std::string text;
    std::string port;
    bool v6 = false;
};

Address AddressOf(const sockaddr_storage& storage) {
    char text[INET6_ADDRSTRLEN] = {};
    Address address;
    if (storage.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
        inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        address.port = std::to_string(ntohs(in6.sin6_port));
        address.v6 = true;
    } else {
        const auto& in4 = reinterpret_cast<const sockaddr_in&>(storage);
        inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
        address.port = std::to_string(ntohs(in4.sin_port));
    }
    address.text = text;
    return address;
}

// The PROXY protocol's version 1 line: "PROXY TCP4 SOURCE DESTINATION SPORT DPORT"; the source
// is the peer that accept gave.
std::string ProxyLine(int client, const Address& from) {
    sockaddr_storage local{};
    socklen_t localSize = sizeof local;
    if (getsockname(client, reinterpret_cast<sockaddr*>(&local), &localSize) != 0) {
        return "PROXY UNKNOWN\r\n";
    }
    const Address to = AddressOf(local);
    return std::string("PROXY ") + (from.v6 ? "TCP6 " : "TCP4 ") + from.text + " " + to.text + " " +
           from.port + " " + to.port + "\r\n";
}

int ConnectBackend(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    path.copy(address.sun_path, path.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class Door {
public:
    explicit Door(DoorSettings settings)
        : settings_(std::move(settings)), epoll_(epoll_create1(EPOLL_CLOEXEC)) {}
    ~Door() {
        for (auto& [pair, owned] : pairs_) {
            close(pair->client);
            close(pair->backend);
        }
        close(epoll_);
    }
    Door(const Door&) = delete;
    Door& operator=(const Door&) = delete;

    int Run() {
        epoll_event listening{};
        listening.events = EPOLLIN;
        listening.data.ptr = nullptr;
        if (epoll_ < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, settings_.listenFd, &listening) != 0) {
            std::perror("door: epoll");
            return 1;
        }
        std::vector<epoll_event> events(256);
        for (;;) {
            const int ready =
                epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), LeaveTimeout());
            if (ready < 0 && errno != EINTR) {
                std::perror("door: epoll_wait");
                return 1;
            }
            for (int i = 0; i < ready; ++i) {
                if (events[i].data.ptr == nullptr) {
                    AcceptAll();
                } else {
                    const Side& side = *static_cast<Side*>(events[i].data.ptr);
                    Move(side.pair, side.client && (events[i].events & (EPOLLHUP | EPOLLERR)));
                }
            }
            LeaveQuiet();
            // Pairs are freed after the round, as a later event of it may still name them.
            finished_.clear();
        }
    }

private:
    void AcceptAll() {
        for (;;) {
            sockaddr_storage peer{};
            socklen_t size = sizeof peer;
            const int client = accept4(settings_.listenFd, reinterpret_cast<sockaddr*>(&peer),
                                       &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (client < 0) {
                return;
            }
            const Address from = AddressOf(peer);
            const std::string& address = from.text;
            const auto known = held_.find(address);
            if (known != held_.end() && known->second >= settings_.perAddress) {
                close(client);
                continue;
            }
            const int backend = ConnectBackend(settings_.backendPath);
            if (backend < 0) {
                close(client);
                continue;
            }
            int& held = held_[address];
            // lighttpd's writes are passed on as they come: one of HTTP/2's small frames held back
            // for the client's delayed acknowledgement would cost each answer 40 ms.
            const int noDelay = 1;
            setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
            ++held;
            auto pair = std::make_unique<Pair>();
            pair->client = client;
            pair->backend = backend;
            pair->address = address;
            pair->toBackend.pending = ProxyLine(client, from);
            Pair* const raw = pair.get();
            pairs_[raw] = std::move(pair);
            // The request has often come with the connection: it then goes to lighttpd with the
            // PROXY line in one write, without a wait for epoll first.
            Move(raw, false);
        }
    }

    // Reads what each side has and writes what the other waits for. The pair ends when the
    // client is gone, or once lighttpd has ended its side and all of it reached the client, as
    // soon as the client ends too or the linger runs out: lighttpd's own limits then hold for the
    // client's connection too. What the client sends once lighttpd takes no more is dropped. The
    // end of a client's sending is not passed on, as lighttpd takes it on a Unix socket for the
    // client gone and cuts its answer short: a client that ends its sending while a request of its
    // waits for its answer keeps the pair until lighttpd's idle limit ends it after the answer. One
    // that ends it with nothing asked (a client closing its kept-alive connection) ends the pair at
    // once, so that it holds none of its address's places.
    void Move(Pair* pair, bool clientGone) {
        if (finished_.count(pair) != 0) {
            return;
        }
        const bool sending = !pair->toBackend.readEnded;
        const std::size_t asked = pair->toBackend.received;
        const std::size_t answered = pair->toClient.received;
        const bool ok = Pass(pair->client, pair->backend, pair->toBackend) &&
                        Pass(pair->backend, pair->client, pair->toClient);
        if (pair->toBackend.received != asked) {
            pair->answerOwed = true;
        }
        const Clock::time_point now = Clock::now();
        if (pair->toClient.received != answered) {
            pair->answerOwed = false;
            pair->lastAnswer = now;
        }
        // A client that ended its sending with its answer begun waits for the rest of it, which
        // the door cannot tell from an answer that is whole: the pair ends once lighttpd is quiet.
        const bool ended = sending && pair->toBackend.readEnded && !pair->answerOwed;
        const bool quiet =
            pair->toClient.pending.empty() && now - pair->lastAnswer >= kQuietAfterTheEnd;
        const bool lingered = pair->lingerUntil != Clock::time_point::max();
        if (!ok || clientGone || pair->toClient.sinkGone || (ended && quiet) ||
            (lingered && pair->toBackend.readEnded)) {
            Close(pair);
            return;
        }
        if (pair->toClient.Drained() && !lingered) {
            Linger(pair, now);
        } else if (ended) {
            leaving_.insert(pair);
        }
        Watch(pair);
    }

    // Milliseconds until the first leaving or lingering pair may end; -1 (no limit) when none may:
    // a leaving one with bytes that wait for its client ends after the write that passes the last
    // of them on.
    int LeaveTimeout() const {
        Clock::time_point first = Clock::time_point::max();
        for (const Pair* pair : leaving_) {
            if (pair->toClient.pending.empty()) {
                first = std::min(first, pair->lastAnswer + kQuietAfterTheEnd);
            }
        }
        for (const Pair* pair : lingering_) {
            first = std::min(first, pair->lingerUntil);
        }
        if (first == Clock::time_point::max()) {
            return -1;
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
        return static_cast<int>(std::max<decltype(left)>(left, 0));
    }

    // Ends the leaving pairs whose lighttpd has been quiet long enough, all it sent passed on, and
    // the lingering ones whose linger ran out.
    void LeaveQuiet() {
        const Clock::time_point now = Clock::now();
        std::vector<Pair*> done;
        for (Pair* pair : leaving_) {
            if (pair->toClient.pending.empty() && now - pair->lastAnswer >= kQuietAfterTheEnd) {
                done.push_back(pair);
            }
        }
        for (Pair* pair : lingering_) {
            if (now >= pair->lingerUntil) {
                done.push_back(pair);
            }
        }
        for (Pair* pair : done) {
            Close(pair);
        }
    }

    // false when the pair must close: a side failed.
    static bool Pass(int from, int to, Flow& flow) {
        char buffer[kBufferSize];
        while (!flow.readEnded && flow.pending.size() < kBufferSize) {
            const ssize_t got = recv(from, buffer, sizeof buffer, 0);
            if (got > 0) {
                flow.pending.append(buffer, static_cast<std::size_t>(got));
                flow.received += static_cast<std::size_t>(got);
            } else if (got == 0) {
                flow.readEnded = true;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            } else if (errno != EINTR) {
                return false;
            }
        }
        while (!flow.pending.empty() && !flow.sinkGone) {
            const ssize_t sent = send(to, flow.pending.data(), flow.pending.size(), MSG_NOSIGNAL);
            if (sent > 0) {
                flow.pending.erase(0, static_cast<std::size_t>(sent));
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            } else if (errno == EPIPE || errno == ECONNRESET) {
                flow.sinkGone = true;
            } else if (errno != EINTR) {
                return false;
            }
        }
        if (flow.sinkGone) {
            flow.pending.clear();
        }
        return true;
    }

    // lighttpd has ended and all it sent reached the client: the door ends its sending too, and
    // drops what the client still sends until the client ends or the linger runs out.
    void Linger(Pair* pair, Clock::time_point now) {
        shutdown(pair->client, SHUT_WR);
        pair->toBackend.sinkGone = true;
        pair->toBackend.pending.clear();
        pair->lingerUntil = now + kLingerAfterTheAnswer;
        leaving_.erase(pair);
        lingering_.insert(pair);
    }

    static std::uint32_t Interest(const Flow& out, const Flow& in) {
        std::uint32_t events = 0;
        if (!out.readEnded && out.pending.size() < kBufferSize) {
            events |= EPOLLIN;
        }
        if (!in.pending.empty()) {
            events |= EPOLLOUT;
        }
        return events;
    }

    // Each epoll_ctl costs a system call, and most events leave the interest as it was.
    void Watch(Pair* pair) {
        Update(pair->client, pair->clientSide, Interest(pair->toBackend, pair->toClient),
               pair->clientWatched);
        // A backend that has ended its side would report its hang-up at every wait.
        if (!pair->toClient.readEnded) {
            Update(pair->backend, pair->backendSide, Interest(pair->toClient, pair->toBackend),
                   pair->backendWatched);
        } else if (pair->backendWatched.added) {
            epoll_ctl(epoll_, EPOLL_CTL_DEL, pair->backend, nullptr);
            pair->backendWatched.added = false;
        }
    }

    void Update(int fd, Side& side, std::uint32_t events, Watched& watched) {
        if (watched.added && watched.events == events) {
            return;
        }
        epoll_event event{};
        event.events = events;
        event.data.ptr = &side;
        epoll_ctl(epoll_, watched.added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
        watched = Watched{true, events};
    }

    void Close(Pair* pair) {
        close(pair->client);
        close(pair->backend);
        if (--held_[pair->address] == 0) {
            held_.erase(pair->address);
        }
        leaving_.erase(pair);
        lingering_.erase(pair);
        auto owned = pairs_.find(pair);
        finished_[pair] = std::move(owned->second);
        pairs_.erase(owned);
    }

    const DoorSettings settings_;
    const int epoll_;
    std::map<Pair*, std::unique_ptr<Pair>> pairs_;
    std::map<Pair*, std::unique_ptr<Pair>> finished_;
    std::map<std::string, int> held_;
    std::set<Pair*> leaving_;    // their clients ended their sending after their answers began
    std::set<Pair*> lingering_;  // lighttpd ended and all its bytes reached their clients
};

}  // namespace

int RunDoor(const DoorSettings& settings) { return Door(settings).Run(); }
