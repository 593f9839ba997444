/*
 * Answers 1 when the user list of the share that a path names admits the user, else 0. The rest of
 * the path plays no part in the decision.
 */
#include <algorithm>
#include <string>

#include "last_error.h"
#include "share_path.h"
#include "shares.h"
#include "vlb_support.h"

int CheckShareListPrivilege(const char* user, const char* /*sessionId*/, const char* path) {
    vlb::SharePath parts;
    std::vector<vlb::Share> shares;
    if (!vlb::SplitSharePath(path != nullptr ? path : "", parts) ||
        !vlb::LoadShares(user, shares)) {
        return 0;
    }
    const vlb::Share* share = vlb::FindShare(shares, parts.share);
    if (share == nullptr) {
        return 0;
    }
    // A null or empty user fails before the list is searched, so "*" admits every user with a
    // name.
    bool listed =
        user != nullptr && *user != '\0' &&
        std::any_of(share->users.begin(), share->users.end(),
                    [user](const std::string& name) { return name == "*" || name == user; });
    if (!listed) {
        vlb::SetLastError(VLB_ERR_ACCESS_DENIED);
        return 0;
    }
    return 1;
}
