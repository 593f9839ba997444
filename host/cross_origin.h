// Telling a browser's request made by a page of another origin, which must run nothing here:
// the browser adds the user's cached credentials to it all the same.
#pragma once

#include "cgi_request.h"

#include <string>

// True, with the reason, when the request's Sec-Fetch-Site names another site or origin, or its
// Origin header is present and is not this server's own (scheme, "://", Host). A request with
// neither header (curl, scripts) is not cross-origin.
bool IsCrossOriginRequest(const CgiVariables& variables, std::string& reason);
