// Which processes hold a file open, seen through /proc/PID/fd without opening the file
// (which would wake a FIFO's reader).
#pragma once

#include <sys/types.h>

#include <string>

namespace testkit {

// Whether some process holds the file open.
bool HeldOpen(const std::string& path);
// A process whose standard input is the file at path (a tool reading it); -1 when none is.
pid_t ReaderOnStandardInput(const std::string& path);

}  // namespace testkit
