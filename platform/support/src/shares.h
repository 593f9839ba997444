// The shares in force: from the file that ZUVO_SHARES names, or else the
// login user's home folder as the share "home", if it is a folder the user owns.
#pragma once

#include <string>
#include <vector>

namespace vlb {

struct Share {
    std::string name;
    std::string path;
    std::vector<std::string> users;  // who may list it; "*" is every user
};

// False (last error VLB_ERR_SHARES_CONFIG, logged) when the shares file is
// missing, unreadable or malformed. Without a shares file an unknown user has no share.
bool LoadShares(const char* user, std::vector<Share>& shares);

// Null (last error VLB_ERR_NO_SUCH_SHARE) when no share has the name.
const Share* FindShare(const std::vector<Share>& shares, const std::string& name);

}  // namespace vlb
