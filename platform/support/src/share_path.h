// Splits a file manager path "/SHARE/REST" into its share name and the rest.
#pragma once

#include <string>

namespace vlb {

struct SharePath {
    std::string share;
    std::string rest;  // what follows the share name, without the leading "/"
};

// False (last error VLB_ERR_BAD_PATH) for an empty path, one without a
// leading "/", one holding a NUL, or one without a share name.
bool SplitSharePath(const std::string& path, SharePath& parts);

}  // namespace vlb
