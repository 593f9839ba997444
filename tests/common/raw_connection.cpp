/*
 * Opens a stream socket over TCP or a Unix path, sends raw bytes and cuts or parses the HTTP
 * answers that come back. ReadAnswer collects bytes in unread_ until WholeAnswerLength finds a
 * complete answer at its start, then passes just that part to ParseResponse and keeps the rest for
 * the next call. ReadSome and ReadToClose go straight to the socket and neither look at unread_
 * nor add to it. Each read takes a fixed point in time as its deadline, so several waits together
 * cannot outlast it.
 */
#include "raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testkit {

namespace {

std::string Lower(std::string text) {
    for (char& c : text) {
        // tolower is undefined for negative values, which a plain char above 127 may have, hence
        // the cast to unsigned char.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string Dechunked(const std::string& body) {
    std::string plain;
    std::size_t at = 0;
    for (;;) {
        const std::size_t lineEnd = body.find("\r\n", at);
        if (lineEnd == std::string::npos) {
            throw std::runtime_error("chunked body without its last chunk");
        }
        // The size is hexadecimal, and stoul stops at the first other character, so an extension
        // after ";" is ignored.
        const std::size_t size = std::stoul(body.substr(at, lineEnd - at), nullptr, 16);
        if (size == 0) {
            return plain;
        }
        plain += body.substr(lineEnd + 2, size);
        // Skips the size line, the data and the CRLF after the data: in "5\r\nhello\r\n0\r\n\r\n"
        // lineEnd is 1, so the next size line starts at 1 + 2 + 5 + 2 = 10.
        at = lineEnd + 2 + size + 2;
    }
}

// Connects fd to 127.0.0.1:port; closes it and throws when that fails.
void ConnectToLoopback(int fd, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Saved first, as close may change errno. The descriptor is closed here because a
        // constructor that throws does not get its destructor run.
        const int err = errno;
        close(fd);
        throw std::runtime_error(std::string("connect: ") + std::strerror(err));
    }
}

// One receive into the buffer once the socket is readable: its count, or -1 when the deadline
// passed first or it failed (errno says which, 0 for the deadline).
ssize_t ReceiveBefore(int fd, std::chrono::steady_clock::time_point deadline, char* buffer,
                      std::size_t size) {
    // Rounded down to whole milliseconds, so less than one left counts as the deadline passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd readable = {fd, POLLIN, 0};
    // A poll that times out, or is not made at all, leaves errno as it was; an old EINTR would
    // make ReadSome retry without end.
    errno = 0;
    return left.count() > 0 && poll(&readable, 1, static_cast<int>(left.count())) > 0
               ? recv(fd, buffer, size, 0)
               : -1;
}

}  // namespace

HttpResponse ParseResponse(const std::string& raw) {
    const std::size_t headEnd = raw.find("\r\n\r\n");
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || headEnd == std::string::npos) {
        throw std::runtime_error("not an HTTP/1.1 answer: " + raw.substr(0, 200));
    }
    HttpResponse response;
    // The prefix checked above is 9 characters long, so the three digits of the status start at
    // index 9.
    response.status = std::stoi(raw.substr(9, 3));
    std::size_t at = raw.find("\r\n") + 2;
    // The last header line ends where headEnd points. With no headers at all, at is already
    // headEnd + 2 and the loop does not run.
    while (at < headEnd) {
        const std::size_t lineEnd = raw.find("\r\n", at);
        const std::string line = raw.substr(at, lineEnd - at);
        const std::size_t colon = line.find(':');
        // Only the blanks before the value are dropped: "Content-Type: text/html" is stored as
        // "content-type" with "text/html".
        const std::size_t value = line.find_first_not_of(' ', colon + 1);
        response.headers[Lower(line.substr(0, colon))] =
            value == std::string::npos ? "" : line.substr(value);
        at = lineEnd + 2;
    }
    response.body = raw.substr(headEnd + 4);
    if (Lower(response.headers["transfer-encoding"]) == "chunked") {
        response.body = Dechunked(response.body);
    }
    return response;
}

RawConnection::RawConnection(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) {
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    ConnectToLoopback(fd_, port);
}

RawConnection::RawConnection(int port, const std::string& fromAddress)
    : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) {
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    }
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // The port is chosen at connect, so thousands of connections do not use up the ports bind
    // would reserve.
    const int yes = 1;
    if (inet_pton(AF_INET, fromAddress.c_str(), &from.sin_addr) != 1) {
        close(fd_);
        throw std::runtime_error("not an IPv4 address: " + fromAddress);
    }
    // The option has to be set before bind, which would otherwise reserve a port at once for the
    // port number 0 left in the address.
    if (setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &yes, sizeof yes) != 0 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        const int err = errno;
        close(fd_);
        throw std::runtime_error("bind to " + fromAddress + ": " + std::strerror(err));
    }
    ConnectToLoopback(fd_, port);
}

RawConnection::RawConnection(const std::string& socketPath)
    : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must be shorter than sun_path so that a zero byte of the cleared address still ends
    // it.
    if (fd_ < 0 || socketPath.size() >= sizeof address.sun_path) {
        if (fd_ >= 0) {
            close(fd_);
        }
        throw std::runtime_error("no Unix socket for " + socketPath);
    }
    socketPath.copy(address.sun_path, socketPath.size());
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const int err = errno;
        close(fd_);
        throw std::runtime_error("connect to " + socketPath + ": " + std::strerror(err));
    }
}

RawConnection::~RawConnection() { close(fd_); }

bool RawConnection::Send(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        // send may take only part of the bytes, so the loop goes on from what was taken; an
        // interrupted call adds 0 and is repeated. MSG_NOSIGNAL turns a closed connection into an
        // error, where SIGPIPE would end the test process.
        const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno != EINTR) {
            return false;
        }
        sent += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    return true;
}

void RawConnection::EndSending() { shutdown(fd_, SHUT_WR); }

HttpResponse RawConnection::ReadAnswer(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Checked before receiving, because the previous receive may already have brought the next
        // answer whole, and waiting for more bytes could then run into the deadline.
        if (const std::optional<std::size_t> length = WholeAnswerLength(unread_)) {
            HttpResponse response = ParseResponse(unread_.substr(0, *length));
            unread_.erase(0, *length);
            return response;
        }
        char buffer[16384];
        const ssize_t got = ReceiveBefore(fd_, deadline, buffer, sizeof buffer);
        if (got <= 0) {
            throw std::runtime_error(
                "the connection ended, or stalled, before a whole answer; so far: " +
                unread_.substr(0, 300));
        }
        unread_.append(buffer, static_cast<std::size_t>(got));
    }
}

std::string RawConnection::ReadSome(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        char buffer[16384];
        const ssize_t got = ReceiveBefore(fd_, deadline, buffer, sizeof buffer);
        // Only an interruption is retried, and the time left is worked out again; a passed
        // deadline comes with errno 0 and throws below.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            throw std::runtime_error("the connection ended, or stalled, before any byte came");
        }
        return std::string(buffer, static_cast<std::size_t>(got));
    }
}

std::string RawConnection::ReadToClose(std::chrono::steady_clock::time_point deadline) {
    std::string raw;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable = {fd_, POLLIN, 0};
        // A deadline already passed gives 0 just as a poll that times out does, so both throw the
        // same error.
        const int ready = left.count() > 0 ? poll(&readable, 1, static_cast<int>(left.count())) : 0;
        if (ready == 0) {
            throw std::runtime_error("the server did not close the connection in time; so far: " +
                                     raw.substr(0, 300));
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        char buffer[16384];
        const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
        // A reset counts as closed too: a server that closes with unread input left may send one,
        // and what came before it is still returned.
        if (got == 0 || (got < 0 && errno == ECONNRESET)) {
            return raw;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
        }
        raw.append(buffer, static_cast<std::size_t>(got));
    }
}

std::optional<std::size_t> WholeAnswerLength(const std::string& raw) {
    const std::size_t headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        return std::nullopt;
    }
    // The CRLF of the last header line is kept, so that each header has one on both sides and the
    // searches below match whole names, even in the last line.
    const std::string head = Lower(raw.substr(0, headEnd + 2));
    const std::size_t length = head.find("\r\ncontent-length:");
    if (length != std::string::npos) {
        // 17 is the length of the text searched for, its CRLF and colon included; stoul skips the
        // blank before the number.
        const std::size_t size = std::stoul(head.substr(length + 17));
        // With headEnd at 40 and a length of 5 the answer ends at 49, so 48 bytes are still
        // incomplete.
        const std::size_t end = headEnd + 4 + size;
        return raw.size() >= end ? std::optional<std::size_t>(end) : std::nullopt;
    }
    if (head.find("\r\ntransfer-encoding: chunked\r\n") == std::string::npos) {
        throw std::runtime_error("an answer that cannot be kept alive: " + head);
    }
    for (std::size_t at = headEnd + 4;;) {
        // When a chunk's data has not all come, at lies past the end of raw; find then gives npos,
        // and the answer counts as incomplete.
        const std::size_t lineEnd = raw.find("\r\n", at);
        if (lineEnd == std::string::npos) {
            return std::nullopt;
        }
        const std::size_t size = std::stoul(raw.substr(at, lineEnd - at), nullptr, 16);
        // For a body "5\r\nhello\r\n0\r\n\r\n" starting at 60, at becomes 70 and then, after the
        // last chunk, 75, which is the length of the answer.
        at = lineEnd + 2 + size + 2;
        if (size == 0) {
            return raw.size() >= at ? std::optional<std::size_t>(at) : std::nullopt;
        }
    }
}

}  // namespace testkit
