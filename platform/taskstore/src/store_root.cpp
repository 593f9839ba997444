#include "store_internal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace KRT::detail {

namespace {

constexpr const char* kDefaultRoot = "/tmp";
constexpr const char* kFolderPrefix = "zuvo-tasks-";
constexpr std::size_t kMaxUserNameLength = 64;

std::string rootPath() {
    const char* setting = std::getenv("ZUVO_TASK_ROOT");
    return setting != nullptr && *setting != '\0' ? setting : kDefaultRoot;
}

int openDirectory(int atFd, const char* path) {
    return openat(atFd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Only root may make a missing root, and then every user must be able to use it.
UniqueFd createRoot(const std::string& path) {
    if (geteuid() != 0) {
        return {};
    }
    if (mkdir(path.c_str(), 0700) != 0) {
        return errno == EEXIST ? UniqueFd(openDirectory(AT_FDCWD, path.c_str())) : UniqueFd();
    }
    UniqueFd fd(openDirectory(AT_FDCWD, path.c_str()));
    if (fd.valid() && fchmod(fd.get(), 01777) != 0) {
        return {};
    }
    return fd;
}

bool isSafeRoot(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
        return false;
    }
    bool sharedWritable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return !sharedWritable || (st.st_mode & S_ISVTX) != 0;
}

UniqueFd openRoot() {
    std::string path = rootPath();
    if (path.front() != '/') {
        return {};
    }
    UniqueFd fd(openDirectory(AT_FDCWD, path.c_str()));
    if (!fd.valid() && errno == ENOENT) {
        fd = createRoot(path);
    }
    if (!fd.valid() || !isSafeRoot(fd.get())) {
        return {};
    }
    return fd;
}

// Made only by the user or by root for the user, so that nobody plants a folder for another.
UniqueFd createUserFolder(int rootFd, const std::string& name, const Account& account) {
    uid_t self = geteuid();
    if (self != 0 && self != account.uid) {
        return {};
    }
    if (mkdirat(rootFd, name.c_str(), 0700) != 0) {
        return errno == EEXIST ? UniqueFd(openDirectory(rootFd, name.c_str())) : UniqueFd();
    }
    UniqueFd fd(openDirectory(rootFd, name.c_str()));
    if (!fd.valid() || fchmod(fd.get(), 0700) != 0) {
        return {};
    }
    if (self != account.uid && fchown(fd.get(), account.uid, account.gid) != 0) {
        return {};
    }
    return fd;
}

bool isSafeUserFolder(int fd, const Account& account) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == account.uid &&
           (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

}  // namespace

bool isValidUserName(const std::string& user) {
    return !user.empty() && user != "." && user != ".." && user.size() <= kMaxUserNameLength &&
           user.find('/') == std::string::npos && user.find('\0') == std::string::npos;
}

std::optional<UserFolder> openUserFolder(const std::string& user) {
    if (!isValidUserName(user)) {
        return std::nullopt;
    }
    std::optional<Account> account = findAccount(user);
    if (!account) {
        return std::nullopt;
    }
    UniqueFd root = openRoot();
    if (!root.valid()) {
        return std::nullopt;
    }
    std::string name = kFolderPrefix + user;
    UniqueFd fd(openDirectory(root.get(), name.c_str()));
    if (!fd.valid() && errno == ENOENT) {
        fd = createUserFolder(root.get(), name, *account);
    }
    if (!fd.valid() || !isSafeUserFolder(fd.get(), *account)) {
        return std::nullopt;
    }
    return UserFolder{std::move(fd), account->uid, account->gid};
}

}  // namespace KRT::detail
