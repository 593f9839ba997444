// Reads a user's task folder from outside, as root, the way a torn write would show.
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

namespace reliability {

enum class RecordState { Absent, Whole, Torn };

// Whole when the file parses as a record ({"properties":{…},"finished":…,"created":…}).
RecordState ReadRecordFile(const std::string& path, Json::Value* record = nullptr);

struct FolderContents {
    std::vector<std::string> recordIds;  // ID.json
    std::vector<std::string> lockIds;    // ID.lock
    std::vector<std::string> tempFiles;  // ID.HEX.tmp: a write in progress, or left by a kill
    std::vector<std::string> hidden;     // the store's own bookkeeping
    std::vector<std::string> others;
};

FolderContents ListTaskFolder(const std::string& folder);

// The worker pid stored in the record's data; -1 when there is none yet.
int RecordedPid(const Json::Value& record);
bool HasData(const Json::Value& record);

// A record file's bytes, to show later that nothing touched it; empty when absent.
std::string FileBytes(const std::string& path);

}  // namespace reliability
