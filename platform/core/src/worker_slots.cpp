#include "worker_slots.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zuvo_posix/unique_fd.h"

namespace corx {

namespace {

constexpr int kSlotFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr mode_t kSlotMode = 0444;

// Existing files are opened without O_CREAT: in a sticky folder that would
// fail on another user's file (protected_regular).
int OpenOrCreate(int folderFd, const char* name) {
    int fd = openat(folderFd, name, kSlotFlags);
    if (fd >= 0 || errno != ENOENT) {
        return fd;
    }
    fd = openat(folderFd, name, kSlotFlags | O_CREAT | O_EXCL, kSlotMode);
    if (fd >= 0) {
        // The umask may have taken away what other users need to open it.
        fchmod(fd, kSlotMode);
        return fd;
    }
    return errno == EEXIST ? openat(folderFd, name, kSlotFlags) : -1;
}

}  // namespace

int OpenSlotFile(int folderFd, const std::string& name) {
    zuvo::posix::UniqueFd fd(OpenOrCreate(folderFd, name.c_str()));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
        return -1;
    }
    // A FIFO, a device or a hard link to someone's file is nobody's slot.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        errno = EACCES;
        return -1;
    }
    return fd.release();
}

int TakeFreeSlot(int folderFd, const char* prefix, int count) {
    for (int index = 0; index < count; ++index) {
        const int fd = OpenSlotFile(folderFd, prefix + std::string("-") + std::to_string(index));
        if (fd < 0) {
            continue;
        }
        // The lock belongs to the open file description, which a forked worker inherits.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return fd;
        }
        close(fd);
    }
    errno = EAGAIN;
    return -1;
}

bool TakeWorkerPlace(const WorkerSettings& settings, WorkerPlace& place) {
    place.userFolder = OpenSlotFolder(getuid());
    if (place.userFolder >= 0) {
        place.member = TakeFreeSlot(place.userFolder, "worker", settings.workerLimit);
    }
    if (place.member < 0) {
        ReleaseWorkerPlace(place);
        return false;
    }
    return true;
}

void ReleaseWorkerPlace(WorkerPlace& place) {
    const int err = errno;
    for (int* fd : {&place.member, &place.userFolder}) {
        if (*fd >= 0) {
            close(*fd);
        }
        *fd = -1;
    }
    errno = err;
}

}  // namespace corx
