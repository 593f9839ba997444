#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "beneath_open.h"
#include "last_error.h"
#include "share_path.h"
#include "shares.h"
#include "vlb_support.h"

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }

private:
    int fd_;
};

// Lexical clean-up so that ".." is judged against the share root before any lookup.
bool NormaliseBelowRoot(const std::string& rest, std::vector<std::string>& components) {
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find('/', start);
        if (end == std::string::npos) {
            end = rest.size();
        }
        std::string component = rest.substr(start, end - start);
        if (component == "..") {
            if (components.empty()) {
                return false;
            }
            components.pop_back();
        } else if (!component.empty() && component != ".") {
            components.push_back(component);
        }
        start = end + 1;
    }
    return true;
}

std::string JoinComponents(const std::vector<std::string>& components, size_t count) {
    std::string joined;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) {
            joined += '/';
        }
        joined += components[i];
    }
    return joined;
}

std::string ChildPath(const std::string& directory, const std::string& name) {
    return directory == "/" ? "/" + name : directory + "/" + name;
}

bool IsBelowOrAt(const std::string& path, const std::string& root) {
    if (root == "/") {
        return !path.empty() && path[0] == '/';
    }
    return path == root || path.compare(0, root.size() + 1, root + "/") == 0;
}

int FailWithErrno(const std::string& path, const char* operation) {
    VlbParseErrnoToError(errno, path.c_str(), operation);
    return 0;
}

// The real path of a missing last component: its parent's real path plus its name.
int ResolveMissingLeaf(int rootFd, const std::vector<std::string>& components,
                       const std::string& requested, std::string& realPath) {
    std::string parent =
        components.size() > 1 ? JoinComponents(components, components.size() - 1) : ".";
    Descriptor parentFd(vlb::OpenBeneath(rootFd, parent));
    if (parentFd.get() < 0) {
        return FailWithErrno(requested, "openat2");
    }
    const std::string& leaf = components.back();
    struct stat status;
    if (fstatat(parentFd.get(), leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        // Present yet unresolvable: a dangling symlink, whose target could appear anywhere later.
        vlb::SetLastError(VLB_ERR_OUTSIDE_SHARE);
        return 0;
    }
    if (errno != ENOENT) {
        return FailWithErrno(requested, "fstatat");
    }
    std::string parentPath;
    if (!vlb::DescriptorPath(parentFd.get(), parentPath)) {
        // ENAMETOOLONG: the kernel names no path of 4096 bytes or more.
        return FailWithErrno(requested, "readlink");
    }
    realPath = ChildPath(parentPath, leaf);
    return 1;
}

int ResolveBelowRoot(int rootFd, const std::vector<std::string>& components,
                     const std::string& requested, std::string& realPath) {
    Descriptor target(vlb::OpenBeneath(rootFd, JoinComponents(components, components.size())));
    if (target.get() < 0) {
        if (errno == ENOENT) {
            return ResolveMissingLeaf(rootFd, components, requested, realPath);
        }
        return FailWithErrno(requested, "openat2");
    }
    if (!vlb::DescriptorPath(target.get(), realPath)) {
        return FailWithErrno(requested, "readlink");
    }
    return 1;
}

}  // namespace

int PathInfoFactory::create(const char* user, const std::string& path, PathInfo& info) {
    vlb::SharePath parts;
    std::vector<vlb::Share> shares;
    if (!vlb::SplitSharePath(path, parts) || !vlb::LoadShares(user, shares)) {
        return 0;
    }
    const vlb::Share* share = vlb::FindShare(shares, parts.share);
    if (share == nullptr) {
        return 0;
    }
    std::vector<std::string> components;
    if (!NormaliseBelowRoot(parts.rest, components)) {
        vlb::SetLastError(VLB_ERR_OUTSIDE_SHARE);
        return 0;
    }
    char rootBuffer[PATH_MAX];
    if (realpath(share->path.c_str(), rootBuffer) == nullptr) {
        return FailWithErrno(share->path, "realpath");
    }
    PathInfo resolved;
    resolved.shareName = share->name;
    resolved.shareRoot = rootBuffer;
    Descriptor rootFd(open(rootBuffer, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (rootFd.get() < 0) {
        return FailWithErrno(resolved.shareRoot, "open");
    }
    if (components.empty()) {
        resolved.realPath = resolved.shareRoot;
    } else if (!ResolveBelowRoot(rootFd.get(), components, path, resolved.realPath)) {
        return 0;
    }
    // Guards against the share's folder being moved or replaced while we resolved.
    if (!IsBelowOrAt(resolved.realPath, resolved.shareRoot)) {
        vlb::SetLastError(VLB_ERR_OUTSIDE_SHARE);
        return 0;
    }
    size_t prefix = resolved.shareRoot == "/" ? 1 : resolved.shareRoot.size() + 1;
    resolved.relativePath =
        resolved.realPath.size() > prefix ? resolved.realPath.substr(prefix) : "";
    resolved.requestedPath = path;
    resolved.fileName = components.empty() ? share->name : components.back();
    resolved.owner = user != nullptr ? user : "";
    info = resolved;
    return 1;
}
