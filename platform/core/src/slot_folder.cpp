#include "worker_slots.h"

#include <fcntl.h>
#include <stdio.h>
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
constexpr const char* kMachineFolder = "zuvo-workers-all";
constexpr mode_t kSharedMode = 01777;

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

bool IsSafeSharedFolder(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == kSharedMode;
}

// Made aside and renamed into place, so that nobody ever meets it before it is open to all.
int CreateSharedFolder(int rootFd, const std::string& name) {
    const std::string aside = name + "." + std::to_string(getpid());
    if (mkdirat(rootFd, aside.c_str(), 0700) != 0) {
        return OpenDirectory(rootFd, name.c_str());
    }
    const int fd = OpenDirectory(rootFd, aside.c_str());
    const bool ready = fd >= 0 && fchmod(fd, kSharedMode) == 0;
    const bool placed = ready && renameat2(rootFd, aside.c_str(), rootFd, name.c_str(),
                                           RENAME_NOREPLACE) == 0;
    if (placed) {
        return fd;
    }
    const int err = errno;
    unlinkat(rootFd, aside.c_str(), AT_REMOVEDIR);
    if (fd >= 0) {
        close(fd);
    }
    return err == EEXIST ? OpenDirectory(rootFd, name.c_str()) : FailWith(-1, err);
}

// A symlink or a file in a folder's place is refused like any other unsafe folder.
int RefusalOf(int error) { return error == ELOOP || error == ENOTDIR ? EACCES : error; }

}  // namespace

int OpenMachineSlotFolder() {
    const int root = OpenRoot();
    if (root < 0) {
        return -1;
    }
    int fd = OpenDirectory(root, kMachineFolder);
    if (fd < 0 && errno == ENOENT) {
        fd = CreateSharedFolder(root, kMachineFolder);
    }
    const int err = RefusalOf(errno);
    close(root);
    if (fd < 0) {
        errno = err;
        return -1;
    }
    return IsSafeSharedFolder(fd) ? fd : FailWith(fd, EACCES);
}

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
    const int err = RefusalOf(errno);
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
