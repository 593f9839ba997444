// Opens paths below a directory so that no component, symlink or ".." leaves it.
#pragma once

#include <string>

namespace vlb {

// An O_PATH descriptor for the path relative to rootFd, or -1 with errno
// (EXDEV when resolution would leave rootFd's directory).
int OpenBeneath(int rootFd, const std::string& relative);

// The path that the kernel reports for an open descriptor; false with errno.
bool DescriptorPath(int fd, std::string& path);

}  // namespace vlb
