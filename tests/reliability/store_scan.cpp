/*
 * Classifies the names in a task folder by their shape and judges a record by reading the file as
 * it stands. File reads go through ReadOnce, which takes no lock, so a half-written record comes
 * out as Torn instead of being waited for. ReadRecordFile hands out the parsed record only when it
 * is Whole, and RecordedPid and HasData then look inside that record.
 */
#include "store_scan.h"

#include <json/reader.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace reliability {

namespace {

// The name must be longer than the suffix, so ".json" alone is refused and a stem is never empty.
// On false the stem is left as it was.
bool EndsWith(const std::string& name, const std::string& suffix, std::string& stem) {
    if (name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    stem = name.substr(0, name.size() - suffix.size());
    return true;
}

bool IsTaskId(const std::string& id) {
    return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool IsTempFileName(const std::string& name) {
    std::string stem;
    // The length test comes first so that stem[32] exists. A match is 32 hex digits, a dot, 16 hex
    // digits and ".tmp", 53 characters in all; the last search starts at 33 to step over the dot.
    return EndsWith(name, ".tmp", stem) && stem.size() == 32 + 1 + 16 && stem[32] == '.' &&
           IsTaskId(stem.substr(0, 32)) &&
           stem.find_first_not_of("0123456789abcdef", 33) == std::string::npos;
}

// Reads what one open of the path sees; false when it cannot be opened.
bool ReadOnce(const std::string& path, std::string& text) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOFOLLOW makes a
    // symbolic link in the last place fail to open.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    char buffer[8192];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return true;
}

}  // namespace

std::string FileBytes(const std::string& path) {
    std::string text;
    ReadOnce(path, text);
    return text;
}

// Absent stands for any failed open, not just a missing file, while an empty file is Torn because
// it does not parse. The caller's record is written only for Whole.
RecordState ReadRecordFile(const std::string& path, Json::Value* record) {
    std::string text;
    if (!ReadOnce(path, text)) {
        return RecordState::Absent;
    }
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    // isObject has to come first, since looking up a member by name in an array or a string is an
    // error in JsonCpp. A record with finished true also needs an integer finishedAt; with
    // finished false it is Whole without one.
    if (!reader->parse(text.data(), text.data() + text.size(), &root, nullptr) ||
        !root.isObject() || !root["properties"].isObject() || !root["finished"].isBool() ||
        !root["created"].isInt64() ||
        (root["finished"].asBool() && !root["finishedAt"].isInt64())) {
        return RecordState::Torn;
    }
    if (record != nullptr) {
        *record = root;
    }
    return RecordState::Whole;
}

// A folder that cannot be opened gives the same empty lists as an empty one. Names keep readdir's
// order, which is unspecified, so sort before comparing.
FolderContents ListTaskFolder(const std::string& folder) {
    FolderContents contents;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return contents;
    }
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        std::string id;
        if (name == "." || name == "..") {
            continue;
        }
        if (EndsWith(name, ".json", id) && IsTaskId(id)) {
            contents.recordIds.push_back(id);
        } else if (EndsWith(name, ".lock", id) && IsTaskId(id)) {
            contents.lockIds.push_back(id);
        } else if (IsTempFileName(name)) {
            contents.tempFiles.push_back(name);
        } else if (name[0] == '.') {
            contents.hidden.push_back(name);
        } else {
            contents.others.push_back(name);
        }
    }
    closedir(dir);
    return contents;
}

// Lookups on a const value yield null for a missing member instead of adding it, so a record left
// null by a failed ReadRecordFile also gives -1.
int RecordedPid(const Json::Value& record) {
    const Json::Value& data = record["properties"]["data"];
    return data.isObject() && data["pid"].isInt() ? data["pid"].asInt() : -1;
}

bool HasData(const Json::Value& record) { return record["properties"].isMember("data"); }

}  // namespace reliability
