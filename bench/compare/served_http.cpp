/*
 * Starts the web servers that the benchmark measures and talks HTTP to them. Both server classes
 * launch their process in the initializer list and leave the constructor only when it is ready:
 * ServeScript waits for a line of output, PlainLighttpd for an answered request. Their destructors
 * send SIGTERM and then call Finish. KeptAliveConnection writes its requests on one socket and
 * collects answers in a buffer that lasts from one request to the next. Md5Target and
 * SucceededData build the target of such a request and unpack its answer.
 */
#include "served_http.h"

#include "host_process.h"
#include "raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>

namespace bench {

const char* const kHttpPassword = "bench-password";

namespace {

std::string UsersFile(const BenchContext& context, const std::vector<std::string>& users) {
    const ProcessRun hash = Run({"/usr/bin/openssl", "passwd", "-6", kHttpPassword}, Environment());
    std::string path = context.work.Path("users-" + std::to_string(users.size()));
    std::ofstream file(path);
    for (const std::string& user : users) {
        // The hash is computed once and shared by all logins. openssl ends its output with a
        // newline, which also ends each line here.
        file << user << ":" << hash.out;
    }
    return path;
}

std::string BuildDir() {
    const std::string host = testkit::HostBinary();
    // Cuts at the last "/bin/", so "/x/build/bin/host" gives "/x/build".
    return host.substr(0, host.rfind("/bin/"));
}

// Reads the server's lines until one starts with `ready`; throws when it ends first (an ended
// server not reaped yet still answers kill, so its output's end tells).
void AwaitLine(Launch& launch, const std::string& ready, const char* what) {
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    for (std::string line = launch.ReadLine(); line.rfind(ready, 0) != 0;
         line = launch.ReadLine()) {
        // An empty line alone proves nothing, since the server may print one; it counts as the end
        // only when the output has ended or the process is gone.
        if (line.empty() && (launch.OutputEnded() || kill(launch.pid(), 0) != 0)) {
            throw std::runtime_error(std::string(what) + " did not start");
        }
    }
}

std::string PlainConfig(const BenchContext& context, int port) {
    const std::string root = context.work.Path("plain-lighttpd-" + std::to_string(port));
    Run({"/bin/mkdir", "-p", root + "/www"});
    std::ofstream(root + "/www/index.html") << "<!doctype html><title>floor</title>\n";
    std::string config = root + "/lighttpd.conf";
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before its path goes to lighttpd.
    std::ofstream(config) << "server.bind = \"127.0.0.1\"\n"
                          << "server.port = " << port << "\n"
                          << "server.document-root = \"" << root << "/www\"\n"
                          << "server.errorlog = \"" << root << "/error.log\"\n"
                          << "index-file.names = (\"index.html\")\n"
                          << "mimetype.assign = (\".html\" => \"text/html\")\n";
    return config;
}

// When the server is ready: it answers a connection.
void AwaitListening(int port, pid_t server) {
    // 500 tries with 10 ms between them give the server about 5 seconds, plus the time that the
    // tries themselves take.
    for (int attempt = 0; attempt < 500; ++attempt) {
        try {
            testkit::Exchange(port, testkit::HttpRequest{});
            // The response is not looked at: an answer of any status shows that the server is up.
            return;
        } catch (const std::exception&) {
            // A refused connection is normal while the server is starting, but with the process
            // gone further tries are pointless.
            if (kill(server, 0) != 0) {
                break;
            }
            usleep(10000);
        }
    }
    throw std::runtime_error("the plain lighttpd did not start");
}

}  // namespace

// The users file is written while the arguments are put together, so it exists before the script
// runs. The state folder carries the front and the port in its name, which keeps servers that
// differ in either apart.
ServeScript::ServeScript(const BenchContext& context, const Md5Api& api, int port,
                         const std::string& front, const std::vector<std::string>& users,
                         const std::string& serveTree)
    : launch_({"/bin/bash", (serveTree.empty() ? context.repoDir : serveTree) + "/scripts/serve",
               "--port", std::to_string(port), "--users", UsersFile(context, users), "--build",
               BuildDir(), "--state",
               context.work.Path("serve-state-" + front + "-" + std::to_string(port)), "--front",
               front},
              api.env()) {
    // The slash after the port completes the match: waiting for port 80 does not accept a line
    // about port 8080.
    AwaitLine(launch_, "Serving http://127.0.0.1:" + std::to_string(port) + "/", "scripts/serve");
}

ServeScript::~ServeScript() {
    // The signal has to come before Finish, because the server runs in the foreground and does not
    // end by itself.
    kill(launch_.pid(), SIGTERM);
    launch_.Finish();
}

PlainLighttpd::PlainLighttpd(const BenchContext& context, int port)
    : launch_({"/usr/sbin/lighttpd", "-D", "-f", PlainConfig(context, port)}, Environment()) {
    AwaitListening(port, launch_.pid());
}

PlainLighttpd::~PlainLighttpd() {
    kill(launch_.pid(), SIGTERM);
    launch_.Finish();
}

KeptAliveConnection::KeptAliveConnection(int port)
    : port_(port), fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Saved first, because close may overwrite errno. The socket is closed by hand here, as
        // the destructor does not run for an object whose constructor throws.
        const int err = errno;
        if (fd_ >= 0) {
            close(fd_);
        }
        throw std::runtime_error(std::string("connect: ") + std::strerror(err));
    }
}

KeptAliveConnection::~KeptAliveConnection() { close(fd_); }

testkit::HttpResponse KeptAliveConnection::Get(const std::string& target,
                                               const std::string& authorization) {
    return Exchange(target, authorization, "keep-alive");
}

testkit::HttpResponse KeptAliveConnection::GetLast(const std::string& target,
                                                   const std::string& authorization) {
    return Exchange(target, authorization, "close");
}

testkit::HttpResponse KeptAliveConnection::Exchange(const std::string& target,
                                                    const std::string& authorization,
                                                    const char* connection) {
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
        "\r\nConnection: " + connection + "\r\nAuthorization: " + authorization + "\r\n\r\n";
    // With MSG_NOSIGNAL a connection closed by the server shows up as an error here instead of a
    // SIGPIPE that would end the benchmark. A request sent only in part is treated as a failure
    // too.
    if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        throw std::runtime_error("the kept-alive connection took no request");
    }
    // One deadline covers the whole answer and is not renewed by each read, so a server that
    // trickles bytes cannot stretch the wait.
    const Clock::time_point deadline = Clock::now() + std::chrono::minutes(1);
    for (;;) {
        // The buffer is checked before reading, since an earlier read may have brought in bytes
        // past its own answer. Only the answer's length is cut off; the rest stays for the next
        // call.
        if (const std::optional<std::size_t> length = testkit::WholeAnswerLength(pending_)) {
            testkit::HttpResponse response = testkit::ParseResponse(pending_.substr(0, *length));
            pending_.erase(0, *length);
            return response;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd entry{fd_, POLLIN, 0};
        char buffer[16384];
        // poll gets only the time that is left: 45 seconds in, that is 15,000 ms. A timeout gives
        // -1 and a connection closed by the server gives 0, and both end in the exception below.
        const ssize_t got = left.count() > 0 && poll(&entry, 1, static_cast<int>(left.count())) > 0
                                ? read(fd_, buffer, sizeof buffer)
                                : -1;
        if (got <= 0) {
            throw std::runtime_error("the kept-alive connection ended without a whole answer to " +
                                     target + " (" + std::to_string(pending_.size()) +
                                     " bytes of it)");
        }
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
}

std::string Md5Target(const std::string& query) {
    return "/webapi/entry.cgi?api=ZUVO.Tarnel.MD5&version=2&" + query;
}

Json::Value SucceededData(const testkit::HttpResponse& response, const char* what) {
    const Json::Value envelope = ParseEnvelope(response.body);
    // Both must hold: an envelope without success, or with success false, throws even when the
    // HTTP status is 200.
    if (response.status != 200 || !envelope.get("success", false).asBool()) {
        throw std::runtime_error(std::string(what) + " answered " +
                                 std::to_string(response.status) + ": " + response.body);
    }
    return envelope["data"];
}

}  // namespace bench
