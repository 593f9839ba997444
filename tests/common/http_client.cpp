/*
 * A small HTTP client for servers on the loopback address. Exchange writes a request as text,
 * sends it over a RawConnection and parses what arrives until the server closes. The helpers
 * encode Base64 and Basic credentials, and FreeLoopbackPort finds a port for a server to use.
 */
#include "http_client.h"

#include "raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testkit {

namespace {

// Owns one descriptor. If the constructor throws, the destructor does not run, so close() never
// sees -1.
class Socket {
public:
    Socket() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) {
            throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        }
    }
    ~Socket() { close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::string RequestText(int port, const HttpRequest& request) {
    std::string text = request.method + " " + request.target + " HTTP/1.1\r\n";
    // Asks the server to close after its answer, since Exchange takes the close as the end of the
    // response.
    text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : request.headers) {
        text += name + ": " + value + "\r\n";
    }
    // An empty body sends no Content-Length, even for a POST.
    if (!request.body.empty()) {
        text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    }
    return text + "\r\n" + request.body;
}

}  // namespace

std::string Base64(const std::string& bytes) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Goes through unsigned char because a plain char may be signed: a byte such as e9 would
        // then set the higher bits of the group as well.
        unsigned int group = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) {
            group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        if (i + 2 < bytes.size()) {
            group |= static_cast<unsigned char>(bytes[i + 2]);
        }
        encoded += kAlphabet[(group >> 18) & 63];
        encoded += kAlphabet[(group >> 12) & 63];
        // Each missing byte of the last group becomes one equals sign: "M" gives "TQ==" and "Ma"
        // gives "TWE=".
        encoded += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
        encoded += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
    }
    return encoded;
}

std::string BasicAuthorization(const std::string& user, const std::string& password) {
    // The first colon separates the two, so the user name must not contain one: user "a" with
    // password "b" gives "Basic YTpi".
    return "Basic " + Base64(user + ":" + password);
}

HttpResponse Exchange(int port, const HttpRequest& request, std::chrono::milliseconds limit) {
    // Fixed before the connection is made, so that connecting and sending use up part of the
    // limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    RawConnection connection(port);
    connection.Send(RequestText(port, request));
    return ParseResponse(connection.ReadToClose(deadline));
}

int FreeLoopbackPort() {
    Socket socket;
    // Port 0 lets the system choose a free port, which getsockname then reads back. The socket
    // closes on return, so the port is not reserved and should be used soon.
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error(std::string("no free loopback port: ") + std::strerror(errno));
    }
    return ntohs(address.sin_port);
}

}  // namespace testkit
