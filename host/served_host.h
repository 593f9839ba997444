// The names the server is reached by: a request for any other Host (a DNS-rebinding page's
// own name resolved to this server) is refused before it runs.
#pragma once

#include "cgi_request.h"

#include <string>

// servedHosts is ZUVO_SERVED_HOSTS, a comma list of host[:port] ("127.0.0.1:5080,localhost");
// a host without a port is served on every port, and IPv6 addresses are written in brackets.
// Empty: every Host is served. Otherwise true, with the reason, when the request's Host (with
// its scheme's default port when it names none) is absent or not in the list.
bool IsUnservedHost(const CgiVariables& variables, const std::string& servedHosts,
                    std::string& reason);
