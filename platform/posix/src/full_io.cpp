/*
 * Moves whole buffers through system calls that may transfer only a part or be interrupted by a
 * signal. Both writers share one loop and differ in the call they hand to it; reading to the end
 * is built on full chunks, so a short chunk marks the end.
 */
#include "zuvo_posix/full_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zuvo::posix {

namespace {

// Only plain system calls, so that a forked child may use it.
template <typename Put>
bool PutAll(const void* data, std::size_t size, Put put) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = put(bytes, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        // Without this a call that takes nothing would loop for ever; EIO gives the caller an
        // errno to report.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

ssize_t ReadFull(int fd, void* into, std::size_t size) {
    char* bytes = static_cast<char*>(into);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = read(fd, bytes + got, size - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        // End of input is no error: the count is then below size, and 0 if nothing was left.
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

bool ReadAll(int fd, std::string& text) {
    text.clear();
    char chunk[8192];
    for (;;) {
        const ssize_t got = ReadFull(fd, chunk, sizeof chunk);
        if (got < 0) {
            return false;
        }
        text.append(chunk, static_cast<std::size_t>(got));
        // Input of exactly 8192 bytes needs a second round, which appends nothing and ends here.
        if (static_cast<std::size_t>(got) < sizeof chunk) {
            return true;
        }
    }
}

bool WriteAll(int fd, const void* data, std::size_t size) {
    return PutAll(data, size,
                  [fd](const char* bytes, std::size_t left) { return write(fd, bytes, left); });
}

bool SendAll(int fd, const void* data, std::size_t size) {
    return PutAll(data, size, [fd](const char* bytes, std::size_t left) {
        // A peer that has closed gives EPIPE instead of a SIGPIPE.
        return send(fd, bytes, left, MSG_NOSIGNAL);
    });
}

}  // namespace zuvo::posix
