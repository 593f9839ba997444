#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "vlb_support.h"

int DoKill(int pid) {
    // kill(0) and kill(-1) would reach whole groups; only single processes are meant.
    if (pid <= 0) {
        errno = EINVAL;
        return 0;
    }
    // The pidfd pins this very process, so a pid reused after the check is never signalled.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        return 0;
    }
    int result = 1;
    if (getpgid(pid) != pid) {
        errno = ESRCH;
        result = 0;
    } else if (syscall(SYS_pidfd_send_signal, pidfd, SIGTERM, nullptr, 0) != 0) {
        result = 0;
    }
    int saved = errno;
    close(pidfd);
    errno = saved;
    return result;
}
