// A loopback connection the test writes raw bytes to: for requests sent in pieces, or never
// finished, and the answer parsed as it came.
#pragma once

#include "http_client.h"

#include <chrono>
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
    // Reads until the server closes the connection and returns what came; throws when the
    // server has not closed it by the deadline.
    std::string ReadToClose(std::chrono::steady_clock::time_point deadline);

private:
    int fd_;
};

// The status, headers and body of an answer as it came over the connection; throws when malformed.
HttpResponse ParseResponse(const std::string& raw);

}  // namespace testkit
