/*
 * Lowers the calling process's CPU priority and sets its I/O priority, ignoring failures.
 */
#include "worker_priority.h"

#include <linux/ioprio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace corx {

void LowerWorkerPriority(const WorkerSettings& settings) {
    // getpriority may rightly return -1, so only errno tells a failure.
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, 0);
    if (errno != 0 || current < settings.nice) {
        setpriority(PRIO_PROCESS, 0, settings.nice);
    }
    syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0,
            IOPRIO_PRIO_VALUE(settings.io.ioClass, settings.io.level));
}

}  // namespace corx
