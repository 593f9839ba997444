// "folder": one window of a folder's entries, folders first, then by name.
#pragma once

#include "browse_reply.h"
#include "zuvo_webapi.h"

namespace browse {

// {"path":"/pub/sub","total":N,"entries":[{"name","path","type","size","mtime"}, ...]}
Reply ListFolder(const ZUVO::APIRequest& request);

}  // namespace browse
