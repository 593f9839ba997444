/*
 * Lists the login user's share names in sorted order, keeping those that pass the list privilege
 * check.
 */
#include "shares_method.h"

#include "vlb_support.h"

#include <algorithm>
#include <string>
#include <vector>

namespace browse {

Reply ListShares(const ZUVO::APIRequest& request) {
    const std::string user = request.GetLoginUserName();
    const std::string session = request.GetSessionID();
    std::vector<std::string> names;
    if (!VlbLibShareNames(user.c_str(), names)) {
        return Failure(VlbLibGetErr());
    }
    std::sort(names.begin(), names.end());
    Json::Value shares(Json::arrayValue);
    for (const std::string& name : names) {
        const std::string path = "/" + name;
        // ResolveListable makes the same check for the other methods. A share that fails it is
        // left out silently, and with none left the answer is an empty array, not null.
        if (!CheckShareListPrivilege(user.c_str(), session.c_str(), path.c_str())) {
            continue;
        }
        Json::Value share(Json::objectValue);
        share["name"] = name;
        share["path"] = path;
        shares.append(share);
    }
    Reply reply;
    reply.data["shares"] = shares;
    return reply;
}

}  // namespace browse
