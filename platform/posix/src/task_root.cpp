/*
 * Opens the folder that holds all users' task folders, at the path from the environment or the
 * default. It is made only when the caller asks and the process is root, and whether found or made
 * it must pass the same ownership and mode check. An invalid descriptor comes with errno saying
 * why.
 */
#include "zuvo_posix/task_root.h"

#include "zuvo_posix/safe_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace zuvo::posix {

namespace {

constexpr const char* kDefaultRoot = "/tmp";
constexpr mode_t kRootMode = 01777;

// Every user must be able to use a root once made, so only root may make it.
UniqueFd CreateRoot(const char* path) {
    if (geteuid() != 0) {
        errno = ENOENT;
        return {};
    }
    if (mkdir(path, 0700) != 0) {
        // Another process may have made it since the first open; OpenTaskRoot still checks what is
        // opened here.
        return errno == EEXIST ? OpenFolder(AT_FDCWD, path) : UniqueFd();
    }
    UniqueFd fd = OpenFolder(AT_FDCWD, path);
    // The mode is set afterwards because the umask would cut it in mkdir.
    if (fd.valid() && fchmod(fd.get(), kRootMode) != 0) {
        return {};
    }
    return fd;
}

bool IsSafeRoot(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) {
        return false;
    }
    // In a folder others can write to, only the sticky bit keeps users from renaming each other's
    // entries: 01777 and 0755 pass, 0777 doesn't.
    const bool sharedWritable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return !sharedWritable || (st.st_mode & S_ISVTX) != 0;
}

}  // namespace

const char* TaskRootPath() {
    const char* setting = std::getenv("ZUVO_TASK_ROOT");
    return setting != nullptr && *setting != '\0' ? setting : kDefaultRoot;
}

UniqueFd OpenTaskRoot(MissingRoot missing) {
    const char* path = TaskRootPath();
    if (path[0] != '/') {
        errno = EINVAL;
        return {};
    }
    UniqueFd fd = OpenFolder(AT_FDCWD, path);
    if (!fd.valid() && errno == ENOENT && missing == MissingRoot::CreateAsRoot) {
        fd = CreateRoot(path);
    }
    if (fd.valid() && !IsSafeRoot(fd.get())) {
        errno = EACCES;
        return {};
    }
    return fd;
}

}  // namespace zuvo::posix
