/*
 * Applies a flock operation, repeating it after EINTR; other failures, such as EWOULDBLOCK with
 * LOCK_NB, return false.
 */
#include "zuvo_posix/file_lock.h"

#include <sys/file.h>

#include <cerrno>

namespace zuvo::posix {

bool LockFile(int fd, int operation) {
    while (flock(fd, operation) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

}  // namespace zuvo::posix
