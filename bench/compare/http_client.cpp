#include "http_client.h"

#include "process_run.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace bench {

namespace {

// Port and address are stored in network byte order. Port 0 lets the kernel choose when the
// address is bound.
sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

HttpResult HttpGet(int port, const std::string& target, const std::string& authorization) {
    const Clock::time_point begin = Clock::now();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(port);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Saved first, because close may overwrite errno before the message is built.
        const int error = errno;
        if (fd >= 0) {
            close(fd);
        }
        throw std::runtime_error(std::string("cannot connect to the server: ") +
                                 std::strerror(error));
    }
    const std::string request = "GET " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + authorization +
                                "\r\nConnection: close\r\n\r\n";
    std::string response;
    // With MSG_NOSIGNAL a connection closed by the server makes send fail instead of killing the
    // benchmark with SIGPIPE. If the request does not go out whole, nothing is read and the status
    // stays 0.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
        char buffer[8192];
        ssize_t got;
        while ((got = read(fd, buffer, sizeof buffer)) > 0) {
            response.append(buffer, static_cast<std::size_t>(got));
        }
    }
    close(fd);
    HttpResult result;
    result.seconds = SecondsBetween(begin, Clock::now());
    if (response.rfind("HTTP/1.", 0) == 0 && response.size() > 12) {
        // "HTTP/1.1 " is 9 characters long, so the code starts at offset 9, and atoi stops at the
        // blank after it.
        result.status = std::atoi(response.c_str() + 9);
    }
    const std::size_t bodyAt = response.find("\r\n\r\n");
    if (bodyAt != std::string::npos) {
        result.body = response.substr(bodyAt + 4);
    }
    return result;
}

std::string BasicAuthorization(const std::string& user, const std::string& password) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::string text = user + ":" + password;
    std::string encoded;
    for (std::size_t at = 0; at < text.size(); at += 3) {
        const std::size_t left = text.size() - at;
        // Up to three bytes form 24 bits, which are cut into four 6-bit indexes. "a:b" gives 24,
        // 19, 41 and 34, so "YTpi"; with only "a:" left the last place is padded, giving "YTo=".
        std::uint32_t chunk = static_cast<unsigned char>(text[at]) << 16;
        if (left > 1) {
            chunk |= static_cast<unsigned char>(text[at + 1]) << 8;
        }
        if (left > 2) {
            chunk |= static_cast<unsigned char>(text[at + 2]);
        }
        encoded += digits[(chunk >> 18) & 63];
        encoded += digits[(chunk >> 12) & 63];
        encoded += left > 1 ? digits[(chunk >> 6) & 63] : '=';
        encoded += left > 2 ? digits[chunk & 63] : '=';
    }
    return "Basic " + encoded;
}

// Binding to port 0 makes the kernel pick a port, and getsockname then reads which one. The socket
// is closed before the return, so the port is not reserved for the caller.
int FreeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("no free loopback port");
    }
    close(fd);
    return ntohs(address.sin_port);
}

}  // namespace bench
