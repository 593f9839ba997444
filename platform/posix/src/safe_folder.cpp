/*
 * Makes, opens and checks folders through descriptors, so that mode, owner and checks concern the
 * folder opened, even if its name changes hands.
 */
#include "zuvo_posix/safe_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zuvo::posix {

namespace {

constexpr mode_t kPrivateMode = 0700;

}  // namespace

UniqueFd OpenFolder(int atFd, const char* name) {
    return UniqueFd(openat(atFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

UniqueFd CreatePrivateFolder(int atFd, const std::string& name, uid_t uid, gid_t gid) {
    if (mkdirat(atFd, name.c_str(), kPrivateMode) != 0) {
        // An existing folder is returned with its owner and mode untouched; IsPrivateFolderOf can
        // judge it.
        return errno == EEXIST ? OpenFolder(atFd, name.c_str()) : UniqueFd();
    }
    UniqueFd fd = OpenFolder(atFd, name.c_str());
    // The umask may have taken bits from mkdirat's mode.
    if (!fd.valid() || fchmod(fd.get(), kPrivateMode) != 0) {
        return {};
    }
    if (geteuid() != uid && fchown(fd.get(), uid, gid) != 0) {
        return {};
    }
    return fd;
}

bool IsPrivateFolderOf(int fd, uid_t uid) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
           (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

}  // namespace zuvo::posix
