// flock, waited for through signals.
#pragma once

namespace zuvo::posix {

// flock(fd, operation), again after each signal; false with errno.
bool LockFile(int fd, int operation);

}  // namespace zuvo::posix
