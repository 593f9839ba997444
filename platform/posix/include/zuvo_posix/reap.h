// Collecting a child, whatever signals arrive meanwhile.
#pragma once

#include <sys/types.h>

namespace zuvo::posix {

// The child's wait status, or -1 with errno. Async-signal-safe.
int Reap(pid_t pid);

}  // namespace zuvo::posix
