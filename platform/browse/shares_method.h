// "shares": the shares the login user may list, by name.
#pragma once

#include "browse_reply.h"
#include "zuvo_webapi.h"

namespace browse {

// {"shares":[{"name":"pub","path":"/pub"}, ...]} in byte order of the names.
Reply ListShares(const ZUVO::APIRequest& request);

}  // namespace browse
