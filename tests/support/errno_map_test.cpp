#include <gtest/gtest.h>

#include <cerrno>

#include "vlb_support.h"

namespace {

struct ErrnoCase {
    int err;
    int code;
};

TEST(ErrnoMap, MapsEachErrnoAndRecordsItAsLastError) {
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

}  // namespace
