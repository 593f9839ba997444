// Which processes hold a file open, seen through /proc/PID/fd without opening the file
// (which would wake a FIFO's reader).
#pragma once

#include <string>

namespace testkit {

// Whether some process holds the file open.
bool HeldOpen(const std::string& path);

}  // namespace testkit
