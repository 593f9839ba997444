// The web server's own limits: bodies over 64 KiB are refused before they are stored, and
// connections that stall are cut, so that stalled clients cannot hold every connection.
#include "http_fixture.h"
#include "read_file.h"
#include "scratch_dir.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Longer than the server's idle limits (10 s reading a request, 5 s between requests), shorter
// than lighttpd's own defaults (60 s).
constexpr auto kCutWithin = std::chrono::seconds(30);

std::string RequestHead(int port, const std::string& method, const std::string& target,
                        const std::string& more) {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAuthorization: " + BasicAuthorization(kNobody.user, kNobody.password) + "\r\n" +
           more;
}

std::size_t EntriesIn(const std::string& folder) {
    std::size_t count = 0;
    for (auto it = std::filesystem::directory_iterator(folder);
         it != std::filesystem::directory_iterator(); ++it) {
        ++count;
    }
    return count;
}

// TCP_NODELAY of each connected TCP socket that the process holds, taken over with pidfd_getfd.
std::vector<int> NoDelayOfConnections(pid_t pid) {
    std::vector<int> options;
    const int process = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (process < 0) {
        return options;
    }
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        const int fd = static_cast<int>(
            syscall(SYS_pidfd_getfd, process, std::stoi(entry.path().filename().string()), 0));
        int domain = 0;
        int listening = 0;
        int noDelay = 0;
        socklen_t size = sizeof domain;
        const bool tcp = fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 &&
                         (domain == AF_INET || domain == AF_INET6);
        size = sizeof listening;
        if (tcp && getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
            listening == 0) {
            size = sizeof noDelay;
            getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size);
            options.push_back(noDelay);
        }
        if (fd >= 0) {
            close(fd);
        }
    }
    close(process);
    return options;
}

}  // namespace

TEST_F(HttpServer, BodiesOverTheLimitAreRefusedBeforeTheyAreStored) {
    struct Case {
        const char* name;
        std::string announced;  // Content-Length
        std::size_t sent;       // bytes of body actually sent
        int status;
    };
    const std::string form = "api=ZUVO.Tarnel.MD5&version=2&method=status&taskid=0&pad=";
    const std::size_t recordsBefore = TaskRecordCount(kNobody);
    const std::string uploads = UploadFolder();
    ASSERT_FALSE(uploads.empty());
    const Case cases[] = {
        {"exactly 64 KiB, for the host", "65536", 65536, 200},
        {"one byte more", "65537", 65537, 413},
        {"4 GiB announced, 1 MiB sent", "4294967296", 1 << 20, 413},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = form + std::string(c.sent - form.size(), 'p');
        RawConnection connection(Port());
        connection.Send(RequestHead(Port(), "POST", "/webapi/entry.cgi",
                                    "Content-Type: application/x-www-form-urlencoded\r\n"
                                    "Connection: close\r\nContent-Length: " +
                                        c.announced + "\r\n\r\n") +
                        body);
        const HttpResponse response =
            ParseResponse(connection.ReadToClose(std::chrono::steady_clock::now() + kCutWithin));
        EXPECT_EQ(response.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(response.body, "{\"success\":false,\"error\":{\"code\":599}}\n");
            continue;
        }
        EXPECT_EQ(response.body.find("\"success\""), std::string::npos) << "the host answered";
        // An accepted body may be spooled while it is served; a refused one never is.
        EXPECT_EQ(EntriesIn(uploads), 0u) << "a refused body was stored in " << uploads;
    }
    EXPECT_EQ(TaskRecordCount(kNobody), recordsBefore);
}

TEST_F(HttpServer, StalledConnectionsAreCut) {
    struct Case {
        const char* name;
        std::string sent;
    };
    const Case cases[] = {
        {"request head never finished", RequestHead(Port(), "GET", "/", "Accept: */*\r\n")},
        {"body never finished",
         RequestHead(
             Port(), "POST", "/webapi/entry.cgi",
             "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 100\r\n\r\napi=")},
        {"idle after an answer, kept alive", RequestHead(Port(), "GET", "/", "\r\n")},
    };
    // All stall at once, so the test waits for the idle limits only once.
    std::vector<std::unique_ptr<RawConnection>> connections;
    for (const Case& c : cases) {
        connections.push_back(std::make_unique<RawConnection>(Port()));
        ASSERT_TRUE(connections.back()->Send(c.sent)) << c.name;
    }
    const auto deadline = std::chrono::steady_clock::now() + kCutWithin;
    for (std::size_t i = 0; i < connections.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_NO_THROW(connections[i]->ReadToClose(deadline));
    }
}

// From another address, as one address may hold only so many connections at once; each test
// has an address of its own, as the door may still count the connections of the one before.
TEST_F(HttpServer, ManyHalfSentRequestsLeaveRoomForOthers) {
    constexpr int kStalled = 400;
    std::vector<std::unique_ptr<RawConnection>> stalled;
    for (int i = 0; i < kStalled; ++i) {
        stalled.push_back(std::make_unique<RawConnection>(Port(), "127.0.0.3"));
        ASSERT_TRUE(stalled.back()->Send(RequestHead(Port(), "GET", "/", "Accept: */*\r\n")));
    }
    const ApiAnswer answer = Md5(kNobody, "status", "&taskid=0123456789abcdef0123456789abcdef");
    EXPECT_EQ(answer.http.body, "{\"success\":false,\"error\":{\"code\":599}}\n");

    const auto deadline = std::chrono::steady_clock::now() + kCutWithin;
    int cut = 0;
    for (auto& connection : stalled) {
        try {
            connection->ReadToClose(deadline);
            ++cut;
        } catch (const std::exception&) {
        }
    }
    EXPECT_EQ(cut, kStalled);
}

// A client of another address holds more connections than the server allows at once, and keeps
// each alive with a header line every few seconds, within the idle limit, never ending the head.
TEST_F(HttpServer, ConnectionsDribblingFromOneAddressLeaveOthersAnswered) {
    constexpr int kDribbling = 2100;
    constexpr auto kLinesEvery = std::chrono::seconds(4);
    // Past two idle limits, so that only another limit can cut them.
    constexpr auto kFloodFor = std::chrono::seconds(25);
    constexpr auto kAnsweredWithin = std::chrono::seconds(2);

    std::vector<std::unique_ptr<RawConnection>> dribbling;
    for (int i = 0; i < kDribbling; ++i) {
        dribbling.push_back(std::make_unique<RawConnection>(Port(), "127.0.0.2"));
        dribbling.back()->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    HttpRequest status;
    status.target =
        "/webapi/entry.cgi?api=ZUVO.Tarnel.MD5&version=2&method=status"
        "&taskid=0123456789abcdef0123456789abcdef";
    status.headers["Authorization"] = BasicAuthorization(kNobody.user, kNobody.password);

    int answered = 0;
    int asked = 0;
    const auto start = std::chrono::steady_clock::now();
    auto nextLines = start + kLinesEvery;
    for (auto now = start; now - start < kFloodFor; now = std::chrono::steady_clock::now()) {
        if (now >= nextLines) {
            for (auto& connection : dribbling) {
                connection->Send("X-Dribble: " + std::to_string(asked) + "\r\n");
            }
            nextLines = now + kLinesEvery;
        }
        ++asked;
        try {
            answered += Exchange(Port(), status, kAnsweredWithin).status == 200 ? 1 : 0;
        } catch (const std::exception& error) {
            ADD_FAILURE() << "request " << asked << " from 127.0.0.1: " << error.what();
        }
        std::this_thread::sleep_until(now + std::chrono::seconds(1));
    }
    EXPECT_EQ(answered, asked);
}

// lighttpd, behind the door, still knows each client's address: its log names it.
TEST_F(HttpServer, TheClientsAddressReachesTheWebServer) {
    RawConnection connection(Port(), "127.0.0.4");
    ASSERT_TRUE(connection.Send(RequestHead(Port(), "GET", "/", "Connection: close\r\n\r\n")));
    EXPECT_EQ(
        ParseResponse(connection.ReadToClose(std::chrono::steady_clock::now() + kCutWithin)).status,
        200);
    const std::string log =
        std::filesystem::path(UploadFolder()).parent_path().string() + "/access.log";
    EXPECT_TRUE(Eventually([&] {
        const std::string lines = testkit::ReadFile(log);
        return lines.find("\n127.0.0.4 ") != std::string::npos || lines.rfind("127.0.0.4 ", 0) == 0;
    })) << testkit::ReadFile(log);
}

// The door passes each of lighttpd's writes on at once: a small one held back until the client
// acknowledged the one before (which a client delays by up to 40 ms) would stall HTTP/2 answers.
TEST_F(HttpServer, TheDoorHoldsNoWriteBackForTheClientsAcknowledgement) {
    RawConnection connection(Port());
    std::vector<int> noDelay;
    EXPECT_TRUE(
        Eventually([&] { return !(noDelay = NoDelayOfConnections(Server().DoorPid())).empty(); }));
    EXPECT_EQ(noDelay, std::vector<int>(noDelay.size(), 1));
}

// A script that runs curl in a loop leaves each kept-alive connection once it has its answer: the
// door must give the address's place back then, not hold it until lighttpd's idle limit.
TEST_F(HttpServer, AClientThatLeavesItsKeptAliveConnectionGivesItsPlaceBack) {
    constexpr int kMoreThanAnAddressHolds = 200;
    const std::string status =
        "/webapi/entry.cgi?api=ZUVO.Tarnel.MD5&version=2&method=status"
        "&taskid=0123456789abcdef0123456789abcdef";
    for (int i = 0; i < kMoreThanAnAddressHolds; ++i) {
        RawConnection connection(Port(), "127.0.0.5");
        ASSERT_TRUE(connection.Send(RequestHead(Port(), "GET", status, "\r\n")));
        try {
            ASSERT_EQ(connection.ReadAnswer(std::chrono::steady_clock::now() + kCutWithin).status,
                      200);
        } catch (const std::exception& error) {
            FAIL() << "connection " << i << ": " << error.what();
        }
    }
}

// A client that ends its sending once its request is out (as "curl < request" or a shell's
// pipe does), or once its answer has begun, still gets the whole answer, a page of a few MiB here.
TEST_F(HttpServer, AClientThatEndsItsSendingGetsTheWholeAnswer) {
    const ScratchDir web;
    const std::string page(4 << 20, 'p');
    web.Write("index.html", page);
    std::vector<std::string> args = ServeArguments();
    args.insert(args.end(), {"--web", web.Root()});
    int port = 0;
    auto serve = StartServe(args, Settings(), port);
    ASSERT_TRUE(serve->started());

    struct Case {
        const char* name;
        bool afterTheAnswerBegan;
    };
    for (const Case& c :
         {Case{"once its request is out", false}, Case{"once the answer has begun", true}}) {
        SCOPED_TRACE(c.name);
        const auto deadline = std::chrono::steady_clock::now() + kCutWithin;
        RawConnection connection(port);
        ASSERT_TRUE(connection.Send(RequestHead(port, "GET", "/", "\r\n")));
        std::string raw = c.afterTheAnswerBegan ? connection.ReadSome(deadline) : "";
        connection.EndSending();
        raw += connection.ReadToClose(deadline);
        const HttpResponse response = ParseResponse(raw);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body.size(), page.size());
    }
}

// A service of systemd, and a login's shell, start with 1024 open files (the soft limit): a few
// addresses that each hold all the connections the door allows them must still leave room for
// others, as lighttpd takes 2048.
TEST_F(HttpServer, AFewAddressesAtTheirLimitLeaveOthersAnsweredUnderTheUsualLimitOfOpenFiles) {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit usual = before;
    usual.rlim_cur = std::min<rlim_t>(1024, before.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &usual), 0);
    int port = 0;
    auto serve = StartServe(ServeArguments(), Settings(), port);
    setrlimit(RLIMIT_NOFILE, &before);
    ASSERT_TRUE(serve->started());

    constexpr int kPerAddress = 128;
    std::vector<std::unique_ptr<RawConnection>> held;
    for (const char* address : {"127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"}) {
        for (int i = 0; i < kPerAddress; ++i) {
            held.push_back(std::make_unique<RawConnection>(port, address));
            ASSERT_TRUE(held.back()->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
        }
    }
    // The door takes connections in the order they came: these after all of the others.
    HttpRequest status;
    status.target =
        "/webapi/entry.cgi?api=ZUVO.Tarnel.MD5&version=2&method=status"
        "&taskid=0123456789abcdef0123456789abcdef";
    status.headers["Authorization"] = BasicAuthorization(kNobody.user, kNobody.password);
    for (int i = 0; i < 3; ++i) {
        try {
            EXPECT_EQ(Exchange(port, status, std::chrono::seconds(5)).status, 200);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "request " << i << " from 127.0.0.1: " << error.what();
        }
    }
}

namespace {

// The VmRSS of the process in KiB; 0 when it cannot be read.
long ResidentKiB(pid_t pid) {
    const std::string status = testkit::ReadFile("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
}

// serve's door on the loopback port, in front of the Unix socket, 128 connections an address.
pid_t StartDoor(int port, const std::string& backendPath) {
    const std::string door = std::string(SERVE_BUILD_DIR) + "/bin/zuvo-door";
    const pid_t pid = fork();
    if (pid == 0) {
        execl(door.c_str(), door.c_str(), "127.0.0.1", std::to_string(port).c_str(),
              backendPath.c_str(), "128", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// Connects from the address and waits until the door closes the connection.
void ConnectUntilClosed(int port, const std::string& from) {
    RawConnection connection(port, from);
    connection.ReadToClose(std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

}  // namespace

// lighttpd that takes no more connections (at its 2048, its backlog full) makes the door close
// each new client's at once; the addresses of those clients must leave nothing behind, or a
// client with many addresses (an IPv6 network's) grows the door without bound.
TEST(Door, ClientsItCannotHandOnLeaveNothingOfTheirAddressesBehind) {
    const testkit::ScratchDir run;
    const std::string backend = run.Path("lighttpd.sock");
    // A stand-in of lighttpd at its limit: it listens and accepts nothing; its backlog is full
    // once one connection waits there.
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    backend.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 0), 0);

    const int port = testkit::FreeLoopbackPort();
    const pid_t pid = StartDoor(port, backend);
    ASSERT_GT(pid, 0);
    // Past the waiting one, every client from here on is closed by the door.
    ASSERT_TRUE(Eventually([&] {
        try {
            ConnectUntilClosed(port, "127.0.0.1");
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }));
    auto addressNumbered = [](int i) {
        return "127." + std::to_string(1 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
               std::to_string(i % 256);
    };
    constexpr int kWarmUp = 2000;
    constexpr int kAddresses = 40000;
    for (int i = 0; i < kWarmUp; ++i) {
        ConnectUntilClosed(port, addressNumbered(i));
    }
    const long before = ResidentKiB(pid);
    for (int i = kWarmUp; i < kWarmUp + kAddresses; ++i) {
        ConnectUntilClosed(port, addressNumbered(i));
    }
    const long after = ResidentKiB(pid);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(listener);
    EXPECT_LT(after - before, 1024) << "VmRSS " << before << " KiB before " << kAddresses
                                    << " clients of as many addresses, " << after << " KiB after";
}

namespace {

// A stand-in of lighttpd on a Unix socket that answers its one connection with `answer` once the
// request's head has come, and closes it, as lighttpd ends an HTTP/2 connection after a 401.
class AnswerAndCloseBackend {
public:
    AnswerAndCloseBackend(const std::string& path, std::string answer)
        : listener_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        bound_ = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 listen(listener_, 8) == 0;
        serving_ = std::thread([this, answer = std::move(answer)] {
            const int connection = accept(listener_, nullptr, nullptr);
            if (connection < 0) {
                return;
            }
            std::string request;
            char buffer[4096];
            ssize_t got = 0;
            while (request.find("\r\n\r\n") == std::string::npos &&
                   (got = recv(connection, buffer, sizeof buffer, 0)) > 0) {
                request.append(buffer, static_cast<std::size_t>(got));
            }
            for (std::size_t sent = 0; sent < answer.size();) {
                const ssize_t wrote =
                    send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                if (wrote <= 0) {
                    break;
                }
                sent += static_cast<std::size_t>(wrote);
            }
            close(connection);
        });
    }
    ~AnswerAndCloseBackend() {
        shutdown(listener_, SHUT_RDWR);
        serving_.join();
        close(listener_);
    }
    AnswerAndCloseBackend(const AnswerAndCloseBackend&) = delete;
    AnswerAndCloseBackend& operator=(const AnswerAndCloseBackend&) = delete;

    bool bound() const { return bound_; }

private:
    int listener_ = -1;
    bool bound_ = false;
    std::thread serving_;
};

}  // namespace

// An HTTP/2 client goes on sending (its acknowledgements of what came) while the answer reaches
// it, also after lighttpd has ended the connection: none of that may cut its answer short.
TEST(Door, AClientThatSendsOnAfterTheBackendEndedGetsTheWholeAnswer) {
    const testkit::ScratchDir run;
    const std::string backendPath = run.Path("lighttpd.sock");
    const std::string answer(512 * 1024, 'a');
    AnswerAndCloseBackend backend(backendPath, answer);
    ASSERT_TRUE(backend.bound());
    const int port = testkit::FreeLoopbackPort();
    const pid_t pid = StartDoor(port, backendPath);
    ASSERT_GT(pid, 0);
    std::unique_ptr<RawConnection> client;
    ASSERT_TRUE(Eventually([&] {
        try {
            client = std::make_unique<RawConnection>(port);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }));
    ASSERT_TRUE(client->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // The answer is on its way and lighttpd has ended; the client, not reading yet, sends on.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int ack = 0; ack < 4; ++ack) {
        client->Send("ack");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string got =
        client->ReadToClose(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(got.size(), answer.size());
}
