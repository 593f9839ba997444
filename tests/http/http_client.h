// A small HTTP/1.1 client over a loopback socket: one request per connection, as a browser
// would send it, and the whole answer read with a time limit.
#pragma once

#include <chrono>
#include <map>
#include <string>

struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;                            // chunked transfer coding removed

    // The header's value, "" when it is absent; the name in lower case.
    std::string Header(const std::string& name) const {
        auto found = headers.find(name);
        return found == headers.end() ? "" : found->second;
    }
};

struct HttpRequest {
    std::string method = "GET";
    std::string target = "/";
    std::map<std::string, std::string> headers;  // Host and Connection: close are added
    std::string body;                            // sent with its Content-Length when not empty
};

// A connection the test writes raw bytes to: for requests sent in pieces, or never finished.
class RawConnection {
public:
    // Connects to 127.0.0.1:port; throws when it cannot.
    explicit RawConnection(int port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // Sends the bytes; false when the server stopped taking them (it may answer and close
    // before it has read a body it refuses).
    bool Send(const std::string& bytes);
    // Reads until the server closes the connection and returns what came; throws when the
    // server has not closed it by the deadline.
    std::string ReadToClose(std::chrono::steady_clock::time_point deadline);

private:
    int fd_;
};

// The status, headers and body of an answer as it came over the connection; throws when malformed.
HttpResponse ParseResponse(const std::string& raw);

// "Basic BASE64(user:password)" for an Authorization header.
std::string BasicAuthorization(const std::string& user, const std::string& password);

// Sends the request to 127.0.0.1:port and reads until the server closes the connection.
// Throws when it cannot connect, the answer is malformed or does not end within the limit.
HttpResponse Exchange(int port, const HttpRequest& request,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));
