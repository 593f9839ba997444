#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "share_walk.h"
#include "vlb_support.h"

int VlbLibStatPathInfoEntry(const PathInfo& folder, const std::string& name, struct stat& target) {
    // One name of the folder, never a way up or a path of its own.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
        errno = EINVAL;
        return 0;
    }
    const std::string relative =
        folder.relativePath.empty() ? name : folder.relativePath + "/" + name;
    vlb::WalkEnd end;
    if (!vlb::WalkBelowRoot(folder.shareRoot, relative, vlb::WalkLeaf::MayBeMissing, nullptr,
                            end)) {
        return 0;
    }
    if (!end.object.valid()) {
        errno = ENOENT;
        return 0;
    }
    return fstat(end.object.get(), &target) == 0 ? 1 : 0;
}
