// The number of finished tasks that the last full sweep of a store at its cap left, valid
// only while no task has finished since: every finish unlinks it. A sweep makes a new,
// empty file before it lists the folder and writes the count into that inode at its end,
// so a finish during the sweep leaves the count in an unlinked inode, where nobody reads it.
#include "store_internal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

namespace KRT::detail {

namespace {

constexpr const char* kFileName = ".finished-count";
constexpr std::size_t kMaxText = 24;

}  // namespace

UniqueFd startFinishedCount(const UserFolder& folder) {
    int dirFd = folder.fd.get();
    unlinkat(dirFd, kFileName, 0);
    UniqueFd fd(
        openat(dirFd, kFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid() && !adoptNewFile(fd.get(), folder)) {
        unlinkat(dirFd, kFileName, 0);
        return UniqueFd();
    }
    return fd;
}

bool recordFinishedCount(int fd, std::size_t count) {
    char text[kMaxText];
    int length = std::snprintf(text, sizeof text, "%zu\n", count);
    // A short write leaves no newline last, which reads as no count.
    return length > 0 && static_cast<std::size_t>(length) < sizeof text &&
           pwrite(fd, text, static_cast<std::size_t>(length), 0) == length;
}

std::optional<std::size_t> finishedCountSinceSweep(int dirFd) {
    UniqueFd fd(openat(dirFd, kFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    char text[kMaxText];
    ssize_t length = pread(fd.get(), text, sizeof text, 0);
    // Digits and a newline, the last byte written: an empty, torn or foreign file counts as none.
    if (length < 2 || static_cast<std::size_t>(length) >= sizeof text || text[length - 1] != '\n') {
        return std::nullopt;
    }
    std::size_t count = 0;
    for (ssize_t i = 0; i < length - 1; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        count = count * 10 + static_cast<std::size_t>(text[i] - '0');
    }
    return count;
}

void forgetFinishedCount(int dirFd) { unlinkat(dirFd, kFileName, 0); }

}  // namespace KRT::detail
