// A request as a web server hands it over SCGI: one netstring of NUL-terminated names and values
// ("70:CONTENT_LENGTH\0" "27\0" "SCGI\0" "1\0" ... ",") followed by the body. The names and
// values are CGI variables, so the CGI mode's request building takes them as they are.
#pragma once

#include "cgi_request.h"

#include <cstddef>
#include <string>
#include <string_view>

// A longer header block is refused: a web server's variables for one request fit in it many times.
constexpr std::size_t kMaxScgiHeadBytes = 64 * 1024;

enum class ScgiHeadStatus { kComplete, kIncomplete, kMalformed };

struct ScgiHead {
    CgiVariables headers;
    // kComplete: how many bytes the head took (the body follows them). kIncomplete: how many
    // bytes the head needs at least, always more than were given.
    std::size_t size = 0;
};

// Parses the head at the start of bytes. kIncomplete while bytes may still grow into a valid
// head; kMalformed, with the reason in error, once they cannot: a bad length, a missing ",", an
// empty or repeated name, a name without value, no CONTENT_LENGTH first, or no "SCGI" of "1".
ScgiHeadStatus ParseScgiHead(std::string_view bytes, ScgiHead& head, std::string& error);

// Reads one head from fd, never a byte beyond it, so the body is left on fd for the request
// parser. kIncomplete when the stream ended before the head did.
ScgiHeadStatus ReadScgiHead(int fd, ScgiHead& head, std::string& error);
