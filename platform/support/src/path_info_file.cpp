#include <cerrno>

#include "share_walk.h"
#include "vlb_support.h"

int VlbLibOpenPathInfoFile(const PathInfo& info, const sigset_t* waitMask) {
    vlb::WalkEnd end;
    if (!vlb::WalkBelowRoot(info.shareRoot, info.relativePath, vlb::WalkLeaf::OpenForReading,
                            waitMask, end)) {
        // The caller tells an interrupted wait by errno, which logging must not change.
        const int err = errno;
        VlbParseErrnoToError(err, info.realPath.c_str(), "open");
        errno = err;
        return -1;
    }
    return end.object.release();
}
