#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "last_error.h"
#include "path_info_reach.h"
#include "vlb_support.h"

int VlbLibOpenPathInfoRegularFile(const PathInfo& info) {
    vlb::WalkEnd end;
    struct stat status;
    if (!vlb::ReachExisting(info, end, status)) {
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
