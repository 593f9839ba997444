/*
 * Checks which users may list a share, through CheckShareListPrivilege and a shares file with one
 * restricted, one public and one closed share. The call returns 1 or 0, and the reason for a 0 is
 * read from VlbLibGetErr.
 */
#include <gtest/gtest.h>

#include <string>

#include "scoped_env.h"
#include "scratch_dir.h"
#include "shares_file.h"
#include "vlb_support.h"

namespace {

using testkit::SharesFileText;

struct PrivilegeCase {
    const char* user;
    const char* path;
    int allowed;
    int error;  // the last error when refused
};

TEST(SharePrivilege, ListsOnlyForListedUsersOfExistingShares) {
    ScratchDir dir;
    ScopedEnv shares(
        "ZUVO_SHARES",
        dir.Write("shares.json", SharesFileText({{"photo", dir.Root(), {"alice", "nobody"}},
                                                 {"public", dir.Root(), {"*"}},
                                                 {"closed", dir.Root(), {}}})));
    // Only the first name of the path picks the share, and it must match whole: /photos and /phot
    // are unknown. Root has no special right and is refused on photo.
    const PrivilegeCase cases[] = {
        {"nobody", "/photo", 1, 0},
        {"alice", "/photo/2024/a.jpg", 1, 0},
        {"root", "/public", 1, 0},
        {"root", "/photo", 0, VLB_ERR_ACCESS_DENIED},
        {"nobody", "/closed", 0, VLB_ERR_ACCESS_DENIED},
        {"", "/public", 0, VLB_ERR_ACCESS_DENIED},
        {nullptr, "/public", 0, VLB_ERR_ACCESS_DENIED},
        {"nobody", "/photos", 0, VLB_ERR_NO_SUCH_SHARE},
        {"nobody", "/phot", 0, VLB_ERR_NO_SUCH_SHARE},
        {"nobody", "/", 0, VLB_ERR_BAD_PATH},
        {"nobody", "//photo", 0, VLB_ERR_BAD_PATH},
        {"nobody", "", 0, VLB_ERR_BAD_PATH},
        {"nobody", "photo", 0, VLB_ERR_BAD_PATH},
        {"nobody", nullptr, 0, VLB_ERR_BAD_PATH},
    };
    for (const PrivilegeCase& c : cases) {
        // Null is itself a test input, and building a std::string from it would be undefined.
        SCOPED_TRACE(std::string(c.user != nullptr ? c.user : "(null)") + " " +
                     (c.path != nullptr ? c.path : "(null)"));
        EXPECT_EQ(CheckShareListPrivilege(c.user, nullptr, c.path), c.allowed);
        if (c.allowed == 0) {
            EXPECT_EQ(VlbLibGetErr(), c.error);
        }
    }
}

}  // namespace
