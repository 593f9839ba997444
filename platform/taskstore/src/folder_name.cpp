// Names of a user folder removed so that they leave nothing behind.
#include "store_internal.h"

#include <fcntl.h>

namespace KRT::detail {

bool removeName(int dirFd, const std::string& name) {
    // A name unlinked while nobody holds it stays in the kernel's cache as a known absence,
    // so a folder would keep one for every name it ever held; one held open is dropped.
    UniqueFd held(openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    return unlinkat(dirFd, name.c_str(), 0) == 0;
}

}  // namespace KRT::detail
