#include "shared_path.h"

#include "zuvo_log_text.h"

#include <syslog.h>

namespace browse {

bool ResolveListable(const ZUVO::APIRequest& request, const std::string& path, PathInfo& info,
                     Reply& refusal) {
    const std::string user = request.GetLoginUserName();
    const std::string session = request.GetSessionID();
    // The share and the right to list it come first: a path never walked needs no privilege.
    if (!CheckShareListPrivilege(user.c_str(), session.c_str(), path.c_str())) {
        // A share of no such name answers as one not listed, so that names stay unknown.
        const int reason = VlbLibGetErr();
        const bool told = reason == VLB_ERR_BAD_PATH || reason == VLB_ERR_SHARES_CONFIG;
        refusal = Refused(told ? reason : kErrNoPrivilege, path, "No privilege to list path");
        return false;
    }
    if (!PathInfoFactory::create(user.c_str(), path, info)) {
        refusal = Refused(VlbLibGetErr(), path, "Failed to get path info");
        return false;
    }
    return true;
}

Reply Refused(int code, const std::string& path, const char* why) {
    syslog(LOG_ERR, "%s:%d %s: %s, code %d", __FILE_NAME__, __LINE__, why,
           zuvo::LogText(path).c_str(), code);
    return Failure(code);
}

std::string SharePathOf(const PathInfo& info) {
    const std::string share = "/" + info.shareName;
    return info.relativePath.empty() ? share : share + "/" + info.relativePath;
}

}  // namespace browse
