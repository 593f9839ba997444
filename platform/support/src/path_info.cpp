/*
 * Resolves a request such as /docs/a/../b for a user into a PathInfo. The share is looked up among
 * those loaded for the user, the rest is reduced by text alone to names below the share root, and
 * the walk then follows the real folders and links. The result is built in a local and copied to
 * info at the end, so a failed call leaves info unchanged.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "last_error.h"
#include "share_path.h"
#include "share_walk.h"
#include "shares.h"
#include "vlb_support.h"

namespace {

// Lexical clean-up so that ".." of the request is judged against the share root before any lookup.
bool NormaliseBelowRoot(const std::string& rest, std::vector<std::string>& components) {
    // With a/../b the result is b; with a/../../b the second ".." finds the list empty and the
    // request is refused.
    for (std::string& name : vlb::NamesOf(rest)) {
        if (name != "..") {
            components.push_back(std::move(name));
        } else if (components.empty()) {
            return false;
        } else {
            components.pop_back();
        }
    }
    return true;
}

std::string JoinComponents(const std::vector<std::string>& components) {
    std::string joined;
    for (size_t i = 0; i < components.size(); ++i) {
        if (i > 0) {
            joined += '/';
        }
        joined += components[i];
    }
    return joined;
}

// Reads errno on entry, so it must directly follow the call that failed.
int FailWithErrno(const std::string& path, const char* operation) {
    VlbParseErrnoToError(errno, path.c_str(), operation);
    return 0;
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
    const std::string relative = JoinComponents(components);
    if (relative.size() >= PATH_MAX) {
        // As long a path as the kernel would take whole.
        errno = ENAMETOOLONG;
        return FailWithErrno(path, "walk");
    }
    // A missing last name is accepted, so a path yet to be created resolves too; a missing folder
    // before it fails.
    vlb::WalkEnd end;
    if (!vlb::WalkBelowRoot(resolved.shareRoot, relative, vlb::WalkLeaf::MayBeMissing, nullptr,
                            end)) {
        return FailWithErrno(path, "walk");
    }
    resolved.realPath = end.realPath;
    // Counts the root and the slash after it: for /vol/docs that is 10, which leaves a of
    // /vol/docs/a. The root "/" already is that slash.
    size_t prefix = resolved.shareRoot == "/" ? 1 : resolved.shareRoot.size() + 1;
    resolved.relativePath =
        resolved.realPath.size() > prefix ? resolved.realPath.substr(prefix) : "";
    resolved.requestedPath = path;
    // Comes from the request and not from realPath, so a symlink keeps its own name here.
    resolved.fileName = components.empty() ? share->name : components.back();
    resolved.owner = user != nullptr ? user : "";
    info = resolved;
    return 1;
}
