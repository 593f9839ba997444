/*
 * Checks that VlbLibUGIDSet moves a process to another user completely and for good. The switches
 * run in a child, because a process that has given up root cannot take it back and later tests
 * still need it; the child returns "" or the first mismatch it finds. The fixture looks up nobody
 * and its groups beforehand, while the refused names are tried in the test process itself, whose
 * identity must stay as it was.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "child_runner.h"
#include "vlb_support.h"

namespace {

// A size of 0 asks getgroups only for the number of groups. The result is sorted so that two lists
// compare equal whatever order the system gave them in.
std::vector<gid_t> SupplementaryGroups() {
    int count = getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<size_t>(count) : 0);
    if (count > 0) {
        getgroups(count, groups.data());
    }
    std::sort(groups.begin(), groups.end());
    return groups;
}

std::vector<gid_t> GroupsOfUser(const passwd& user) {
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // When the array is too small, getgrouplist returns -1 and puts the needed size in count. For
    // a user in 70 groups the first call fails at 64, and the second fits.
    while (getgrouplist(user.pw_name, user.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
    }
    // After success count holds the real number, so the unused zero entries, which would read as
    // group 0, are cut off.
    groups.resize(static_cast<size_t>(count));
    std::sort(groups.begin(), groups.end());
    return groups;
}

// "" when real, effective and saved ids all equal the expected ones.
std::string CheckIds(uid_t uid, gid_t gid) {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    // The saved ids count as well: a process whose saved uid is still 0 could switch its effective
    // uid back to root.
    getresuid(&ruid, &euid, &suid);
    getresgid(&rgid, &egid, &sgid);
    if (ruid != uid || euid != uid || suid != uid) {
        return "uids " + std::to_string(ruid) + "/" + std::to_string(euid) + "/" +
               std::to_string(suid) + ", expected " + std::to_string(uid);
    }
    if (rgid != gid || egid != gid || sgid != gid) {
        return "gids " + std::to_string(rgid) + "/" + std::to_string(egid) + "/" +
               std::to_string(sgid) + ", expected " + std::to_string(gid);
    }
    return "";
}

class IdentitySwitch : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "the identity switch needs root";
        }
        passwd* entry = getpwnam("nobody");
        ASSERT_NE(entry, nullptr) << "the user nobody must exist";
        // This copies only the struct; its strings still lie in storage that a later lookup may
        // overwrite. The name is therefore used at once for the groups, and the tests read only
        // the numeric ids.
        nobody_ = *entry;
        nobodyGroups_ = GroupsOfUser(nobody_);
    }

    passwd nobody_{};
    std::vector<gid_t> nobodyGroups_;
};

TEST_F(IdentitySwitch, SwitchesAllIdsAndGroupsToTheUserAndCannotReturn) {
    EXPECT_EQ(
        testkit::CheckInChild([this]() -> std::string {
            // Root's own extra group must not survive the switch.
            gid_t extra = 4242;
            setgroups(1, &extra);
            if (VlbLibUGIDSet(nullptr, "nobody") != 0) {
                return "switch to nobody failed, error " + std::to_string(VlbLibGetErr());
            }
            std::string ids = CheckIds(nobody_.pw_uid, nobody_.pw_gid);
            if (!ids.empty()) {
                return ids;
            }
            if (SupplementaryGroups() != nobodyGroups_) {
                return "supplementary groups are not nobody's";
            }
            if (VlbLibUGIDSet("session", "root") != -1 || VlbLibGetErr() != VLB_ERR_SWITCH_DENIED) {
                return "switch back to root was not denied";
            }
            // The ids are checked again because a denied switch could have changed some of them
            // before it failed.
            ids = CheckIds(nobody_.pw_uid, nobody_.pw_gid);
            if (!ids.empty()) {
                return "after the denied switch: " + ids;
            }
            // Asking for the user the process already is must succeed without root, as there is
            // nothing left to change.
            if (VlbLibUGIDSet(nullptr, "nobody") != 0) {
                return "an ordinary process could not confirm its own identity";
            }
            return "";
        }),
        "");
}

TEST_F(IdentitySwitch, AlreadyThatUserChangesNothing) {
    EXPECT_EQ(testkit::CheckInChild([]() -> std::string {
                  // Groups that initgroups would replace prove that nothing was redone.
                  std::vector<gid_t> marker = {4242, 4343};
                  // The marker is in ascending order because SupplementaryGroups returns a sorted
                  // list to compare it with.
                  setgroups(marker.size(), marker.data());
                  if (VlbLibUGIDSet(nullptr, "root") != 0) {
                      return "switch to the current user failed";
                  }
                  if (SupplementaryGroups() != marker) {
                      return "supplementary groups were changed";
                  }
                  return CheckIds(0, 0);
              }),
              "");
}

TEST(IdentitySwitchErrors, UnknownOrMissingUserIsRefusedWithoutChange) {
    uid_t before = geteuid();
    // The cast gives the list a single element type, which nullptr beside string literals would
    // not.
    for (const char* user : {static_cast<const char*>(nullptr), "", "no-such-user-vlb"}) {
        SCOPED_TRACE(user != nullptr ? user : "(null)");
        EXPECT_EQ(VlbLibUGIDSet(nullptr, user), -1);
        EXPECT_EQ(VlbLibGetErr(), VLB_ERR_UNKNOWN_USER);
    }
    EXPECT_EQ(geteuid(), before);
}

}  // namespace
