// The answer to a request that a web server handed over, as a CGI program or through the
// SCGI front: both go through the same checks.
#pragma once

#include "cgi_request.h"
#include "request.h"

#include <functional>
#include <string>

using RequestServer = std::function<std::string(const Request& request)>;

// The CGI-style answer (headers and envelope): the host's refusal (907, 908, 909, logged) of a
// request that must not run, else the envelope serve gives for it.
std::string AnswerWebRequest(const CgiVariables& variables, int bodyFd, const RequestServer& serve);
