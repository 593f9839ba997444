/*
 * Fills a buffer from the kernel's random source, going on after short results and signals. On
 * false the buffer may be partly filled and must not be used.
 */
#include "zuvo_posix/random_bytes.h"

#include <sys/random.h>

#include <cerrno>

namespace zuvo::posix {

bool RandomBytes(void* into, std::size_t size) {
    unsigned char* bytes = static_cast<unsigned char*>(into);
    std::size_t filled = 0;
    while (filled < size) {
        const ssize_t got = getrandom(bytes + filled, size - filled, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace zuvo::posix
