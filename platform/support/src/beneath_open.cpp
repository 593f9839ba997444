/*
 * Resolves a path under a directory in one kernel call, so that no check can be outrun by a
 * rename, and reads back the path of an open descriptor from /proc.
 */
#include "beneath_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vlb {

int OpenBeneath(int rootFd, const std::string& relative) {
    open_how how{};
    // O_PATH only locates the file: a FIFO doesn't block and no device is opened.
    how.flags = O_PATH | O_CLOEXEC;
    // Absolute paths and absolute links are refused too, with EXDEV.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN means a concurrent rename kept the kernel from proving ".." safe; it invites a retry.
    for (int attempt = 0; attempt < 8; ++attempt) {
        long fd = syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN) {
            return static_cast<int>(fd);
        }
    }
    // After eight tries errno is still EAGAIN.
    return -1;
}

bool DescriptorPath(int fd, std::string& path) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t length = readlink(link.c_str(), buffer.data(), buffer.size());
        if (length < 0) {
            return false;
        }
        // readlink cuts silently, so a full buffer may hold only part of the path.
        if (static_cast<size_t>(length) < buffer.size()) {
            path.assign(buffer.data(), static_cast<size_t>(length));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace vlb
