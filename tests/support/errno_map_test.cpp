/*
 * Checks how errno values turn into library error codes, that the code is also kept as the last
 * error, and when the debug line is written. The cases call VlbParseErrnoToError directly, so no
 * file has to fail for real.
 */
#include <gtest/gtest.h>

#include <syslog.h>

#include <cerrno>
#include <string>

#include "scoped_env.h"
#include "vlb_support.h"

namespace {

struct ErrnoCase {
    int err;
    int code;
};

TEST(ErrnoMap, MapsEachErrnoAndRecordsItAsLastError) {
    // EACCES and EPERM share one code, as do ENOENT and ENOTDIR. 0 and -7 are not error numbers at
    // all; they pin down that such values still give VLB_ERR_FILE_SYSTEM.
    const ErrnoCase cases[] = {
        {EACCES, VLB_ERR_ACCESS_DENIED},
        {EPERM, VLB_ERR_ACCESS_DENIED},
        {ENOENT, VLB_ERR_NOT_FOUND},
        {ENOTDIR, VLB_ERR_NOT_FOUND},
        {ENAMETOOLONG, VLB_ERR_NAME_TOO_LONG},
        {EXDEV, VLB_ERR_OUTSIDE_SHARE},
        {ELOOP, VLB_ERR_TOO_MANY_LINKS},
        {EIO, VLB_ERR_FILE_SYSTEM},
        {ENOSPC, VLB_ERR_FILE_SYSTEM},
        {0, VLB_ERR_FILE_SYSTEM},
        {-7, VLB_ERR_FILE_SYSTEM},
    };
    for (const ErrnoCase& c : cases) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(VlbParseErrnoToError(c.err, "/photo/a.jpg", "open"), c.code);
        EXPECT_EQ(VlbLibGetErr(), c.code);
    }
}

TEST(ErrnoMap, AcceptsNullPathAndOperation) {
    EXPECT_EQ(VlbParseErrnoToError(ENOENT, nullptr, nullptr), VLB_ERR_NOT_FOUND);
}

// The failure's own LOG_ERR line is its caller's; the library's line of the system call behind it
// is for debugging only.
TEST(ErrnoMap, WritesItsDebugLineOnlyWhenAskedTo) {
    // LOG_PERROR copies each syslog message to stderr, where gtest can capture it.
    openlog("errno_map_test", LOG_PERROR, LOG_USER);
    // Only "1" is expected to turn the line on, so "yes" must stay as quiet as "0".
    for (const char* setting : {"", "0", "yes", "1"}) {
        SCOPED_TRACE(setting);
        ScopedEnv debug("ZUVO_DEBUG_LOG", std::string(setting));
        testing::internal::CaptureStderr();
        VlbParseErrnoToError(ENOENT, "/photo/a.jpg", "open");
        const std::string written = testing::internal::GetCapturedStderr();
        const bool wanted = std::string(setting) == "1";
        EXPECT_EQ(written.find("open /photo/a.jpg: No such file or directory") != std::string::npos,
                  wanted)
            << written;
    }
    closelog();
}

}  // namespace
