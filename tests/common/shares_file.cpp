#include "shares_file.h"

#include <json/value.h>
#include <json/writer.h>

namespace testkit {

std::string SharesFileText(const std::vector<Share>& shares) {
    Json::Value list(Json::arrayValue);
    for (const Share& share : shares) {
        Json::Value entry;
        entry["name"] = share.name;
        entry["path"] = share.path;
        entry["users"] = Json::Value(Json::arrayValue);
        for (const std::string& user : share.users) {
            entry["users"].append(user);
        }
        list.append(entry);
    }
    Json::Value root;
    root["shares"] = list;
    return Json::writeString(Json::StreamWriterBuilder(), root);
}

}  // namespace testkit
