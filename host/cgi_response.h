// What the host writes to the web server as a CGI program.
#pragma once

#include <string>

// The headers and the envelope line. No Content-Length: the answer ends when the host's
// output does, so a descriptor left open by anything the request started would show.
std::string CgiResponse(const std::string& envelope);

// The same with HTTP status 503 and Retry-After: the request was not run, and may be sent again
// after that many seconds.
std::string BusyCgiResponse(const std::string& envelope, unsigned retrySeconds);
