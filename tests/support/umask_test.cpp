/*
 * Checks that VlbLibUmask sets mask 022 and returns the old one, which VlbLibRestoreUmask then
 * puts back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vlb_support.h"

namespace {

TEST(Umask, ImposesTheFileManagerMaskAndRestoresThePreviousOne) {
    mode_t original = umask(077);
    unsigned int saved = VlbLibUmask();
    EXPECT_EQ(saved, 077u);
    // Reading the mask means setting it; writing 022 again leaves it as it was.
    EXPECT_EQ(umask(022), 022u);
    VlbLibRestoreUmask(saved);
    EXPECT_EQ(umask(original), 077u);
}

}  // namespace
