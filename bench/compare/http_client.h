// One HTTP/1.1 GET on a fresh loopback connection, read to its end, timed
// from the connect to the last byte.
#pragma once

#include <string>

namespace bench {

struct HttpResult {
    int status = 0;  // 0 when no status line came
    std::string body;
    double seconds = 0;
};

HttpResult HttpGet(int port, const std::string& target, const std::string& authorization);

// "Basic BASE64(user:password)".
std::string BasicAuthorization(const std::string& user, const std::string& password);

// A port on 127.0.0.1 that nothing listens on just now.
int FreeLoopbackPort();

}  // namespace bench
