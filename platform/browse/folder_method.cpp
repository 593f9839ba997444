#include "folder_method.h"

#include "answer_path.h"
#include "folder_entries.h"
#include "folder_query.h"
#include "vlb_support.h"
#include "zuvo_log_text.h"
#include "zuvo_utf8_text.h"

#include <syslog.h>

#include <string>

namespace browse {

namespace {

const char* TypeName(EntryType type) {
    switch (type) {
        case EntryType::Folder:
            return "folder";
        case EntryType::File:
            return "file";
        case EntryType::Other:
            break;
    }
    return "other";
}

Json::Value EntryData(const FolderEntry& entry, const std::string& folderPath) {
    Json::Value data(Json::objectValue);
    data["name"] = zuvo::ValidUtf8(entry.name);
    PutPath(data, folderPath + "/" + entry.name);
    data["type"] = TypeName(entry.type);
    const bool file = entry.type == EntryType::File;
    data["size"] = file ? static_cast<Json::Int64>(entry.status.st_size) : Json::Int64(0);
    data["mtime"] = static_cast<Json::Int64>(entry.status.st_mtim.tv_sec);
    return data;
}

// The folder as the share names it: ".", "..", doubled slashes and links resolved.
std::string FolderPath(const PathInfo& info) {
    const std::string share = "/" + info.shareName;
    return info.relativePath.empty() ? share : share + "/" + info.relativePath;
}

Reply Refused(int code, const std::string& path, const char* why) {
    syslog(LOG_ERR, "%s:%d %s: %s, code %d", __FILE_NAME__, __LINE__, why,
           zuvo::LogText(path).c_str(), code);
    return Failure(code);
}

}  // namespace

Reply ListFolder(const ZUVO::APIRequest& request) {
    FolderQuery query;
    if (!ParseFolderQuery(request, query)) {
        syslog(LOG_ERR, "%s:%d Bad parameter", __FILE_NAME__, __LINE__);
        return Failure(kErrBadParameter);
    }
    const std::string user = request.GetLoginUserName();
    const std::string session = request.GetSessionID();
    // The share and the right to list it come first: a path never walked needs no privilege.
    if (!CheckShareListPrivilege(user.c_str(), session.c_str(), query.path.c_str())) {
        // A share of no such name answers as one not listed, so that names stay unknown.
        const int reason = VlbLibGetErr();
        const bool told = reason == VLB_ERR_BAD_PATH || reason == VLB_ERR_SHARES_CONFIG;
        return Refused(told ? reason : kErrNoPrivilege, query.path, "No privilege to list path");
    }
    PathInfo info;
    if (!PathInfoFactory::create(user.c_str(), query.path, info)) {
        return Refused(VlbLibGetErr(), query.path, "Failed to get path info");
    }
    const int folderFd = VlbLibOpenPathInfoFolder(info);
    if (folderFd < 0) {
        return Refused(VlbLibGetErr(), query.path, "Failed to open folder");
    }
    FolderEntries entries(folderFd, info);
    if (!entries.Read()) {
        return Refused(VlbLibGetErr(), query.path, "Failed to read folder");
    }
    const std::string folderPath = FolderPath(info);
    Json::Value list(Json::arrayValue);
    for (const FolderEntry& entry : entries.Window(query.offset, query.limit)) {
        list.append(EntryData(entry, folderPath));
    }
    Reply reply;
    PutPath(reply.data, folderPath);
    reply.data["total"] = static_cast<Json::UInt64>(entries.Total());
    reply.data["entries"] = list;
    return reply;
}

}  // namespace browse
