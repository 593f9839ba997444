#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "last_error.h"
#include "share_walk.h"
#include "vlb_support.h"

int VlbLibOpenPathInfoRegularFile(const PathInfo& info) {
    vlb::WalkEnd end;
    if (!vlb::WalkBelowRoot(info.shareRoot, info.relativePath, vlb::WalkLeaf::MayBeMissing, nullptr,
                            end)) {
        VlbParseErrnoToError(errno, info.realPath.c_str(), "walk");
        return -1;
    }
    if (!end.object.valid()) {
        VlbParseErrnoToError(ENOENT, info.realPath.c_str(), "walk");
        return -1;
    }
    struct stat status;
    if (fstat(end.object.get(), &status) != 0) {
        VlbParseErrnoToError(errno, info.realPath.c_str(), "fstat");
        return -1;
    }
    if (!S_ISREG(status.st_mode)) {
        vlb::SetLastError(VLB_ERR_NOT_A_FILE);
        return -1;
    }
    // The walk holds the file as O_PATH, which cannot be read. Its /proc entry opens that very
    // inode, with the caller's rights, never a name that may have been swapped since.
    const std::string self = "/proc/self/fd/" + std::to_string(end.object.get());
    const int file = open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (file < 0) {
        VlbParseErrnoToError(errno, info.realPath.c_str(), "open");
    }
    return file;
}
