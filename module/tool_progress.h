// How far the MD5 worker's tool has read the file it was given, as "status" learns it
// from another process of the same user.
#pragma once

#include <sys/types.h>

namespace Tarnel {

// A regular file given to the tool as its standard input: which file it is, and its size
// when it was described.
struct ToolInput {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    long long size = 0;
};

// Describes the file open at fd: 1 for a regular file, 0 for anything else
// (a FIFO, a device, whose size says nothing), -1 with errno.
int DescribeToolInput(int fd, ToolInput& input);

// True with done, the offset of the tool's standard input, when toolPid is a living child
// of worker, in worker's process group, that reads the file input describes; false
// otherwise (it has ended, the pid was reused, it reads another file, or /proc does not
// tell the caller, which must be the tool's user, and the tool exec'd).
bool ToolProgress(pid_t worker, pid_t toolPid, const ToolInput& input, long long& done);

}  // namespace Tarnel
