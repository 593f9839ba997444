/*
 * Reads a descriptor's path from its link under /proc/self/fd, which needs /proc mounted.
 */
#include "descriptor_path.h"

#include <unistd.h>

#include <vector>

namespace vlb {

bool DescriptorPath(int fd, std::string& path) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::vector<char> buffer(4096);
    for (;;) {
        ssize_t length = readlink(link.c_str(), buffer.data(), buffer.size());
        if (length < 0) {
            return false;
        }
        // readlink neither reports a cut nor adds a terminator, so only a length below the
        // buffer's size proves the path whole.
        if (static_cast<size_t>(length) < buffer.size()) {
            path.assign(buffer.data(), static_cast<size_t>(length));
            return true;
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace vlb
