/*
 * Cuts a path at its second slash and leaves the rest as written, with any ".." still in it.
 */
#include "share_path.h"

#include "last_error.h"
#include "vlb_support.h"

namespace vlb {

bool SplitSharePath(const std::string& path, SharePath& parts) {
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
        SetLastError(VLB_ERR_BAD_PATH);
        return false;
    }
    size_t end = path.find('/', 1);
    // In /docs/a the slash is at 5, giving docs and a; /docs alone gives an empty rest.
    parts.share = path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    parts.rest = end == std::string::npos ? "" : path.substr(end + 1);
    if (parts.share.empty()) {
        SetLastError(VLB_ERR_BAD_PATH);
        return false;
    }
    return true;
}

}  // namespace vlb
