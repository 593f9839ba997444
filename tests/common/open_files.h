// Which processes hold a file open, seen through /proc/PID/fd without opening the file
// (which would wake a FIFO's reader).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testkit {

// Whether some process holds the file open.
bool HeldOpen(const std::string& path);
// The processes that hold it open.
std::vector<pid_t> HoldersOf(const std::string& path);
// What each open descriptor of the process names ("/dev/null", "socket:[123]"); empty once
// it is gone.
std::vector<std::string> OpenFilesOf(pid_t pid);

}  // namespace testkit
