// A loopback connection the test writes raw bytes to: for requests sent in pieces, or never
// finished, and the answer parsed as it came.
#pragma once

#include "http_client.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace testkit {

class RawConnection {
public:
    // Connects to 127.0.0.1:port; throws when it cannot.
    explicit RawConnection(int port);
    // Connects to 127.0.0.1:port from another loopback address (such as 127.0.0.2), as another
    // machine would; throws when it cannot.
    RawConnection(int port, const std::string& fromAddress);
    // Connects to the Unix socket at the path (a front's); throws when it cannot.
    explicit RawConnection(const std::string& socketPath);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // Sends the bytes; false when the server stopped taking them (it may answer and close
    // before it has read a body it refuses).
    bool Send(const std::string& bytes);
    // Tells the server that nothing more comes (shutdown for writing); reading goes on.
    void EndSending();
    // Reads what has come, waiting for at least one byte; throws when the connection ends or the
    // deadline passes first.
    std::string ReadSome(std::chrono::steady_clock::time_point deadline);
    // Reads until the server closes the connection and returns what came; throws when the
    // server has not closed it by the deadline.
    std::string ReadToClose(std::chrono::steady_clock::time_point deadline);
    // Reads one whole answer (by its length or its chunks) of a connection kept alive; throws
    // when the connection ends or the deadline passes first.
    HttpResponse ReadAnswer(std::chrono::steady_clock::time_point deadline);

private:
    int fd_;
    std::string unread_;  // what came after the last whole answer
};

// The status, headers and body of an answer as it came over the connection; throws when malformed.
HttpResponse ParseResponse(const std::string& raw);
// The length of the first whole answer at the start of raw; none while it is incomplete. Throws
// for an answer with neither a length nor chunks, which ends only with its connection.
std::optional<std::size_t> WholeAnswerLength(const std::string& raw);

}  // namespace testkit
