/*
 * Builds the list of shares in force and finds one in it by name. LoadShares takes them from a
 * JSON file when the environment names one, and otherwise offers at most the user's home folder. A
 * file is read whole, parsed strictly and checked entry by entry; the first fault rejects all of
 * it, and its reason travels up to the single log line in LoadShares.
 */
#include "shares.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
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

bool ReadFile(const char* fileName, std::string& text, std::string& reason) {
    const zuvo::posix::UniqueFd fd(open(fileName, O_RDONLY | O_CLOEXEC));
    if (!fd.valid() || !zuvo::posix::ReadAll(fd.get(), text)) {
        reason = std::strerror(errno);
        return false;
    }
    return true;
}

bool ParseShare(const Json::Value& entry, vlb::Share& share, std::string& reason) {
    // The object test comes first because looking up a key needs an object; a missing key reads as
    // null and so fails its type test.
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
        // Reached for "", ".", "..", "a/b" or a name with a NUL, which the explicit length 2 keeps
        // in the searched set.
        reason = "share name \"" + share.name + "\" is not a single path component";
        return false;
    }
    // Only the form is checked: a path that does not exist still loads.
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
        // Names compare byte for byte, so "Music" and "music" are two shares.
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
    // Links are resolved first, so a home that merely links to "/" is refused too; resolved is
    // filled only once realpath succeeds.
    return realpath(entry.home.c_str(), resolved) != nullptr && std::strcmp(resolved, "/") != 0 &&
           stat(resolved, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == entry.uid;
}

void LoadHomeShare(const char* user, std::vector<vlb::Share>& shares) {
    vlb::UserEntry entry;
    if (vlb::LookupUser(user, entry) && IsOwnHomeFolder(entry)) {
        shares.push_back(vlb::Share{"home", entry.home, {entry.name}});
    }
}

}  // namespace

namespace vlb {

bool LoadShares(const char* user, std::vector<Share>& shares) {
    shares.clear();
    const char* fileName = std::getenv(kSharesSetting);
    // Unset and empty differ: unset falls back to the home folder and succeeds even when that adds
    // no share, empty is an error.
    if (fileName == nullptr) {
        LoadHomeShare(user, shares);
        return true;
    }
    std::string text;
    std::string reason;
    if (*fileName == '\0') {
        reason = "the setting names no file";
    } else if (ReadFile(fileName, text, reason) && ParseShares(text, shares, reason)) {
        return true;
    }
    // ParseShares may have appended entries before it met the bad one; the caller gets none of
    // them.
    shares.clear();
    syslog(LOG_ERR, "shares file \"%s\" (%s) is unusable: %s", zuvo::LogText(fileName).c_str(),
           kSharesSetting, zuvo::LogText(reason).c_str());
    SetLastError(VLB_ERR_SHARES_CONFIG);
    return false;
}

// The result points into the vector, so it dangles once the vector is reloaded, changed or
// destroyed.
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
