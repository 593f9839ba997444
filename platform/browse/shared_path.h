// What "folder" and "read" share: a path resolved inside a share the login user may list,
// the refusals logged alike, and the path as the share names it.
#pragma once

#include "browse_reply.h"
#include "vlb_support.h"
#include "zuvo_webapi.h"

#include <string>

namespace browse {

// Resolves `path` for the request's login user. False with the refusal to answer: 407 for a
// share the user may not list or that does not exist (so that names stay unknown), else the
// support library's code.
bool ResolveListable(const ZUVO::APIRequest& request, const std::string& path, PathInfo& info,
                     Reply& refusal);

// Logs why the path is refused and answers the code.
Reply Refused(int code, const std::string& path, const char* why);

// "/SHARE/REST" with ".", "..", doubled slashes and links resolved.
std::string SharePathOf(const PathInfo& info);

}  // namespace browse
