#include <cerrno>

#include "share_walk.h"
#include "vlb_support.h"

int VlbLibOpenPathInfoFile(const PathInfo& info) {
    vlb::WalkEnd end;
    if (!vlb::WalkBelowRoot(info.shareRoot, info.relativePath, vlb::WalkLeaf::OpenForReading, end)) {
        // The caller tells an interrupted open by errno, which logging must not change.
        const int err = errno;
        VlbParseErrnoToError(err, info.realPath.c_str(), "open");
        errno = err;
        return -1;
    }
    return end.object.release();
}
