/*
 * Answers one page of a folder: the parameters are parsed, the path is resolved and checked, the
 * folder is opened and read, and just the requested window becomes JSON. A step that fails returns
 * its refusal at once, so the later ones run on valid input. The total counts all the names read,
 * not the window, so a caller can tell whether more pages follow.
 */
#include "folder_method.h"

#include "answer_path.h"
#include "folder_entries.h"
#include "folder_query.h"
#include "shared_path.h"
#include "vlb_support.h"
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

// The path names a link itself, while size and mtime are its target's when that lies inside the
// share. An entry that vanished gets mtime 0, because Judge clears its status.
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

}  // namespace

Reply ListFolder(const ZUVO::APIRequest& request) {
    FolderQuery query;
    if (!ParseFolderQuery(request, query)) {
        syslog(LOG_ERR, "%s:%d Bad parameter", __FILE_NAME__, __LINE__);
        return Failure(kErrBadParameter);
    }
    PathInfo info;
    Reply refusal;
    if (!ResolveListable(request, query.path, info, refusal)) {
        return refusal;
    }
    const int folderFd = VlbLibOpenPathInfoFolder(info);
    if (folderFd < 0) {
        return Refused(VlbLibGetErr(), query.path, "Failed to open folder");
    }
    // From here on entries owns folderFd, so no return below has to close it.
    FolderEntries entries(folderFd, info);
    if (!entries.Read()) {
        return Refused(VlbLibGetErr(), query.path, "Failed to read folder");
    }
    const std::string folderPath = SharePathOf(info);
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
