#include "worker_slots.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace corx {

namespace {

constexpr int kDefaultCap = 16;
constexpr int kMaxCap = 1024;

int OpenSlot(int folderFd, int index, uid_t uid) {
    const std::string name = "slot-" + std::to_string(index);
    // Non-blocking open, so that a FIFO in the folder cannot stall a start.
    const int fd = openat(folderFd, name.c_str(),
                          O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    // A slot that root made for the user must stay usable by the user.
    if (st.st_uid != uid && fchown(fd, uid, static_cast<gid_t>(-1)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// ZUVO_WORKER_CAP: 1 to 1024; anything else counts as unset.
int WorkerCap() {
    const char* text = std::getenv("ZUVO_WORKER_CAP");
    if (text == nullptr || *text == '\0') {
        return kDefaultCap;
    }
    int value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || value > kMaxCap) {
            return kDefaultCap;
        }
        value = value * 10 + (*c - '0');
    }
    return value >= 1 && value <= kMaxCap ? value : kDefaultCap;
}

}  // namespace

int TakeWorkerSlot() {
    const uid_t uid = getuid();
    const int folder = OpenSlotFolder(uid);
    if (folder < 0) {
        return -1;
    }
    const int cap = WorkerCap();
    int held = -1;
    for (int index = 0; index < cap && held < 0; ++index) {
        const int fd = OpenSlot(folder, index, uid);
        if (fd < 0) {
            continue;
        }
        // The lock belongs to the open file description, which the worker inherits.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            held = fd;
        } else {
            close(fd);
        }
    }
    close(folder);
    if (held < 0) {
        errno = EAGAIN;
    }
    return held;
}

}  // namespace corx
