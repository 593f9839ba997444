#include "cgi_response.h"

std::string CgiResponse(const std::string& envelope) {
    return "Content-Type: application/json\r\nCache-Control: no-store\r\n\r\n" + envelope + "\n";
}

std::string BusyCgiResponse(const std::string& envelope, unsigned retrySeconds) {
    return "Status: 503 Service Unavailable\r\nRetry-After: " + std::to_string(retrySeconds) +
           "\r\n" + CgiResponse(envelope);
}
