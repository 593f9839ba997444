// What the kernel reports as the path of an open descriptor.
#pragma once

#include <string>

namespace vlb {

// The path that the kernel reports for an open descriptor; false with errno
// (ENAMETOOLONG for a path of 4096 bytes or more).
bool DescriptorPath(int fd, std::string& path);

}  // namespace vlb
