#include "store_internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "zuvo_posix/file_lock.h"

namespace KRT::detail {

namespace {

UniqueFd failWith(UniqueFd& fd, int error) {
    fd.reset();
    errno = error;
    return {};
}

}  // namespace

// A separate file, because each write renames a new inode over the record.
std::string lockFileName(const std::string& id) { return id + ".lock"; }

UniqueFd createRecordLock(const UserFolder& folder, const std::string& id) {
    UniqueFd fd(openat(folder.fd.get(), lockFileName(id).c_str(),
                       O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid() && !adoptNewFile(fd.get(), folder)) {
        int error = errno;
        removeName(folder.fd.get(), lockFileName(id));
        return failWith(fd, error);
    }
    return fd;
}

UniqueFd lockRecord(int dirFd, const std::string& id, bool wait) {
    // Never created here: a lock file exists only while its record does.
    UniqueFd fd(openat(dirFd, lockFileName(id).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        return fd;
    }
    if (!zuvo::posix::LockFile(fd.get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB)) {
        return failWith(fd, errno);
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        return failWith(fd, errno);
    }
    // Unlinked while this process waited: the record was removed meanwhile.
    if (st.st_nlink == 0) {
        return failWith(fd, ENOENT);
    }
    return fd;
}

void releaseLock(int& fd) {
    if (fd < 0) {
        return;
    }
    // Unlock explicitly: a forked child may share this open file description.
    flock(fd, LOCK_UN);
    ::close(fd);
    fd = -1;
}

}  // namespace KRT::detail
