/*
 * Turns an errno value into one of the library's error codes, stores that as the calling thread's
 * last error and returns it. Several errno values share one code, so the exact cause survives only
 * in the syslog line written when debug output is on.
 */
#include <syslog.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "last_error.h"
#include "vlb_support.h"
#include "zuvo_log_text.h"

namespace {

int CodeFor(int err) {
    switch (err) {
        case EACCES:
        case EPERM:
            return VLB_ERR_ACCESS_DENIED;
        case ENOENT:
        case ENOTDIR:
            return VLB_ERR_NOT_FOUND;
        case ENAMETOOLONG:
            return VLB_ERR_NAME_TOO_LONG;
        case EXDEV:
            return VLB_ERR_OUTSIDE_SHARE;
        case ELOOP:
            return VLB_ERR_TOO_MANY_LINKS;
        // Takes whatever has no case above, so EIO ends up as VLB_ERR_FILE_SYSTEM.
        default:
            return VLB_ERR_FILE_SYSTEM;
    }
}

// The caller logs each failure once at LOG_ERR; the system call behind it only on request.
bool DebugLinesWanted() {
    const char* setting = std::getenv("ZUVO_DEBUG_LOG");
    return setting != nullptr && std::strcmp(setting, "1") == 0;
}

}  // namespace

int VlbParseErrnoToError(int err, const char* path, const char* operation) {
    if (DebugLinesWanted()) {
        char text[256];
        // The returned pointer is printed, not text: GNU strerror_r may answer with a fixed string
        // and leave the buffer unused.
        syslog(LOG_DEBUG, "%s %s: %s", operation != nullptr ? operation : "",
               zuvo::LogText(path != nullptr ? path : "").c_str(),
               strerror_r(err, text, sizeof text));
    }
    return vlb::SetLastError(CodeFor(err));
}
