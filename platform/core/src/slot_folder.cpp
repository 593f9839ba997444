#include "worker_slots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace corx {

namespace {

// The task store's root, so a store and its workers' slots are set up together.
constexpr const char* kDefaultRoot = "/tmp";
constexpr const char* kFolderPrefix = "zuvo-workers-";

int OpenDirectory(int atFd, const char* path) {
    return openat(atFd, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int FailWith(int fd, int error) {
    if (fd >= 0) {
        close(fd);
    }
    errno = error;
    return -1;
}

bool IsSafeRoot(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
        return false;
    }
    const bool sharedWritable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return !sharedWritable || (st.st_mode & S_ISVTX) != 0;
}

int OpenRoot() {
    const char* setting = std::getenv("ZUVO_TASK_ROOT");
    const char* path = setting != nullptr && *setting != '\0' ? setting : kDefaultRoot;
    if (path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    const int fd = OpenDirectory(AT_FDCWD, path);
    if (fd >= 0 && !IsSafeRoot(fd)) {
        return FailWith(fd, EACCES);
    }
    return fd;
}

// Made by the user, or by root for the user; the umask may have taken bits away.
int CreateFolder(int rootFd, const std::string& name, uid_t uid) {
    if (mkdirat(rootFd, name.c_str(), 0700) != 0) {
        return errno == EEXIST ? OpenDirectory(rootFd, name.c_str()) : -1;
    }
    const int fd = OpenDirectory(rootFd, name.c_str());
    if (fd < 0) {
        return -1;
    }
    if (fchmod(fd, 0700) != 0 ||
        (geteuid() != uid && fchown(fd, uid, static_cast<gid_t>(-1)) != 0)) {
        return FailWith(fd, errno);
    }
    return fd;
}

bool IsSafeFolder(int fd, uid_t uid) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
           (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

}  // namespace

int OpenSlotFolder(uid_t uid) {
    const int root = OpenRoot();
    if (root < 0) {
        return -1;
    }
    const std::string name = kFolderPrefix + std::to_string(uid);
    int fd = OpenDirectory(root, name.c_str());
    if (fd < 0 && errno == ENOENT) {
        fd = CreateFolder(root, name, uid);
    }
    // A symlink or a file in the folder's place is refused like any other unsafe folder.
    const int err = fd < 0 && (errno == ELOOP || errno == ENOTDIR) ? EACCES : errno;
    close(root);
    if (fd < 0) {
        errno = err;
        return -1;
    }
    if (!IsSafeFolder(fd, uid)) {
        return FailWith(fd, EACCES);
    }
    return fd;
}

}  // namespace corx
