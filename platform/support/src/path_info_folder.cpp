#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "last_error.h"
#include "path_info_reach.h"
#include "vlb_support.h"

int VlbLibOpenPathInfoFolder(const PathInfo& info) {
    vlb::WalkEnd end;
    struct stat status;
    if (!vlb::ReachExisting(info, end, status)) {
        return -1;
    }
    if (!S_ISDIR(status.st_mode)) {
        vlb::SetLastError(VLB_ERR_NOT_A_FOLDER);
        return -1;
    }
    // The walk holds the folder as O_PATH, which cannot be read; "." reopens that very folder.
    const int folder = openat(end.object.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        VlbParseErrnoToError(errno, info.realPath.c_str(), "open");
    }
    return folder;
}
