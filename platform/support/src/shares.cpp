#include "shares.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include "json_strict.h"
#include "last_error.h"
#include "user_entry.h"
#include "vlb_support.h"
#include "zuvo_log_text.h"
#include "zuvo_posix/full_io.h"
#include "zuvo_posix/unique_fd.h"

namespace {

const char* const kSharesSetting = "ZUVO_SHARES";

// What tells a file's version from another: a file rewritten or replaced changes one of them.
struct FileVersion {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};

    explicit FileVersion(const struct stat& st)
        : device(st.st_dev),
          inode(st.st_ino),
          size(st.st_size),
          modified(st.st_mtim),
          changed(st.st_ctim) {}

    bool operator==(const FileVersion& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

bool ReadFile(const char* fileName, std::string& text, std::optional<FileVersion>& version,
              std::string& reason) {
    const zuvo::posix::UniqueFd fd(open(fileName, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !zuvo::posix::ReadAll(fd.get(), text)) {
        reason = std::strerror(errno);
        return false;
    }
    version.emplace(st);
    return true;
}

bool ParseShare(const Json::Value& entry, vlb::Share& share, std::string& reason) {
    if (!entry.isObject() || !entry["name"].isString() || !entry["path"].isString() ||
        !vlb::IsStringArray(entry["users"])) {
        reason =
            "each share needs a string \"name\", a string \"path\" and a \"users\" array of "
            "strings";
        return false;
    }
    share.name = entry["name"].asString();
    share.path = entry["path"].asString();
    // Only a plain path component can stand first in a file manager path.
    if (share.name.empty() || share.name == "." || share.name == ".." ||
        share.name.find_first_of(std::string("/\0", 2)) != std::string::npos) {
        reason = "share name \"" + share.name + "\" is not a single path component";
        return false;
    }
    if (share.path.empty() || share.path[0] != '/' || share.path.find('\0') != std::string::npos) {
        reason = "share \"" + share.name + "\" needs an absolute path";
        return false;
    }
    for (const Json::Value& user : entry["users"]) {
        share.users.push_back(user.asString());
    }
    return true;
}

bool ParseShares(const std::string& text, std::vector<vlb::Share>& shares, std::string& reason) {
    Json::Value root;
    if (!vlb::ParseStrictJson(text, root, reason)) {
        return false;
    }
    if (!root.isObject() || !root["shares"].isArray()) {
        reason = "expected an object with a \"shares\" array";
        return false;
    }
    std::set<std::string> names;
    for (const Json::Value& entry : root["shares"]) {
        vlb::Share share;
        if (!ParseShare(entry, share, reason)) {
            return false;
        }
        if (!names.insert(share.name).second) {
            reason = "share \"" + share.name + "\" is defined twice";
            return false;
        }
        shares.push_back(std::move(share));
    }
    return true;
}

// System accounts have "/", "/dev" or a folder that does not exist as their home;
// only a folder of the user's own makes a share of it.
bool IsOwnHomeFolder(const vlb::UserEntry& entry) {
    char resolved[PATH_MAX];
    struct stat st {};
    return realpath(entry.home.c_str(), resolved) != nullptr && std::strcmp(resolved, "/") != 0 &&
           stat(resolved, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == entry.uid;
}

void LoadHomeShare(const char* user, std::vector<vlb::Share>& shares) {
    vlb::UserEntry entry;
    if (vlb::LookupUser(user, entry) && IsOwnHomeFolder(entry)) {
        shares.push_back(vlb::Share{"home", entry.home, {entry.name}});
    }
}

// A request asks for the shares more than once (the privilege check, the path's resolution):
// the file is parsed once in a process, and read again only when it has changed since.
struct ParsedFile {
    pid_t owner = 0;
    std::string fileName;
    std::optional<FileVersion> version;
    std::vector<vlb::Share> shares;
};

bool ParsedSharesFile(const char* fileName, std::vector<vlb::Share>& shares, std::string& reason) {
    static std::mutex mutex;
    static ParsedFile parsed;
    std::lock_guard<std::mutex> lock(mutex);
    struct stat st {};
    if (parsed.owner == getpid() && parsed.fileName == fileName && parsed.version &&
        stat(fileName, &st) == 0 && *parsed.version == FileVersion(st)) {
        shares = parsed.shares;
        return true;
    }
    parsed = ParsedFile{};
    std::string text;
    std::optional<FileVersion> version;
    if (!ReadFile(fileName, text, version, reason) || !ParseShares(text, shares, reason)) {
        return false;
    }
    parsed = ParsedFile{getpid(), fileName, version, shares};
    return true;
}

}  // namespace

namespace vlb {

bool LoadShares(const char* user, std::vector<Share>& shares) {
    shares.clear();
    const char* fileName = std::getenv(kSharesSetting);
    if (fileName == nullptr) {
        LoadHomeShare(user, shares);
        return true;
    }
    std::string reason;
    if (*fileName == '\0') {
        reason = "the setting names no file";
    } else if (ParsedSharesFile(fileName, shares, reason)) {
        return true;
    }
    shares.clear();
    syslog(LOG_ERR, "shares file \"%s\" (%s) is unusable: %s", zuvo::LogText(fileName).c_str(),
           kSharesSetting, zuvo::LogText(reason).c_str());
    SetLastError(VLB_ERR_SHARES_CONFIG);
    return false;
}

const Share* FindShare(const std::vector<Share>& shares, const std::string& name) {
    for (const Share& share : shares) {
        if (share.name == name) {
            return &share;
        }
    }
    SetLastError(VLB_ERR_NO_SUCH_SHARE);
    return nullptr;
}

}  // namespace vlb
