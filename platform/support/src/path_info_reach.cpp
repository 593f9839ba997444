/*
 * Runs the share walk for an object that must exist: the walk accepts a missing last name, which
 * is turned into ENOENT here.
 */
#include "path_info_reach.h"

#include <cerrno>

namespace vlb {

bool ReachExisting(const PathInfo& info, WalkEnd& end, struct stat& status) {
    if (!WalkBelowRoot(info.shareRoot, info.relativePath, WalkLeaf::MayBeMissing, nullptr, end)) {
        VlbParseErrnoToError(errno, info.realPath.c_str(), "walk");
        return false;
    }
    if (!end.object.valid()) {
        VlbParseErrnoToError(ENOENT, info.realPath.c_str(), "walk");
        return false;
    }
    // Asks the held descriptor, so status describes the object the walk reached.
    if (fstat(end.object.get(), &status) != 0) {
        VlbParseErrnoToError(errno, info.realPath.c_str(), "fstat");
        return false;
    }
    return true;
}

}  // namespace vlb
