#include "zuvo_posix/reap.h"

#include <sys/wait.h>

#include <cerrno>

namespace zuvo::posix {

int Reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

}  // namespace zuvo::posix
