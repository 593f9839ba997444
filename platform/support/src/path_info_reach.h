// The share walk's way to an object that must exist, shared by the calls that open one kind.
#pragma once

#include <sys/stat.h>

#include "share_walk.h"
#include "vlb_support.h"

namespace vlb {

// Reaches what info's path names (held O_PATH in end.object) and its status; false with the
// library's error set when it is missing or cannot be reached.
bool ReachExisting(const PathInfo& info, WalkEnd& end, struct stat& status);

}  // namespace vlb
