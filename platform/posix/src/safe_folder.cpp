#include "zuvo_posix/safe_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zuvo::posix {

namespace {

constexpr mode_t kPrivateMode = 0700;
constexpr mode_t kSharedMode = 01777;

}  // namespace

UniqueFd OpenFolder(int atFd, const char* name) {
    return UniqueFd(openat(atFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

UniqueFd CreatePrivateFolder(int atFd, const std::string& name, uid_t uid, gid_t gid) {
    if (mkdirat(atFd, name.c_str(), kPrivateMode) != 0) {
        return errno == EEXIST ? OpenFolder(atFd, name.c_str()) : UniqueFd();
    }
    UniqueFd fd = OpenFolder(atFd, name.c_str());
    if (!fd.valid() || fchmod(fd.get(), kPrivateMode) != 0) {
        return {};
    }
    if (geteuid() != uid && fchown(fd.get(), uid, gid) != 0) {
        return {};
    }
    return fd;
}

UniqueFd CreateSharedFolder(int atFd, const std::string& name) {
    const std::string aside = name + "." + std::to_string(getpid());
    if (mkdirat(atFd, aside.c_str(), kPrivateMode) != 0) {
        return OpenFolder(atFd, name.c_str());
    }
    UniqueFd fd = OpenFolder(atFd, aside.c_str());
    const bool ready = fd.valid() && fchmod(fd.get(), kSharedMode) == 0;
    if (ready && renameat2(atFd, aside.c_str(), atFd, name.c_str(), RENAME_NOREPLACE) == 0) {
        return fd;
    }
    const int err = errno;
    unlinkat(atFd, aside.c_str(), AT_REMOVEDIR);
    fd.reset();
    if (err == EEXIST) {
        return OpenFolder(atFd, name.c_str());
    }
    errno = err;
    return {};
}

bool IsPrivateFolderOf(int fd, uid_t uid) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
           (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

bool IsSharedFolder(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == kSharedMode;
}

}  // namespace zuvo::posix
