#include "cgi_response.h"

std::string CgiResponse(const std::string& envelope) {
    return "Content-Type: application/json\r\nCache-Control: no-store\r\n\r\n" + envelope + "\n";
}
