/*
 * Checks which roots and user folders the store agrees to work in. Most tests build a directory
 * with a certain kind, owner or mode, make it the root or put it in place of the user's folder,
 * and let expectRefused try the store's operations on it. The others cover roots that must be
 * accepted, a process without privileges, and a folder or descriptor that changes between two
 * calls.
 */
#include "child_runner.h"
#include "krt_task.h"
#include "store_fixture.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

namespace {

using StoreSafety = StoreTest;

const std::string kPlantedId(32, 'b');
// Finished at second 1, so far past any usual grace period: a clean-up that accepted the folder
// would have this record to delete.
const char* const kPlantedRecord =
    R"({"properties":{"data":"planted"},"finished":true,"created":1,"finishedAt":1})";

uid_t nobodyUid() { return getpwnam("nobody")->pw_uid; }

// Giving a directory to another owner needs a process running as root.
void makeDirectory(const std::string& path, mode_t mode, uid_t owner = 0) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    // mkdir's mode is cut by the umask, and 022 would turn 0777 into 0755, so the exact mode is
    // set afterwards.
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    // A group of -1 leaves the group unchanged.
    ASSERT_EQ(chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
}

void plantRecord(const std::string& folder) {
    std::ofstream(folder + "/" + kPlantedId + ".json") << kPlantedRecord;
    std::ofstream(folder + "/" + kPlantedId + ".lock");
}

// Each operation has its own sign of refusal: creation throws, lookup gives null, update and
// removal give false. The clean-up's -1 differs from the 0 it returns when there is merely nothing
// to remove.
void expectRefused() {
    EXPECT_THROW(KRT::Task("root", nullptr), KRT::TaskStoreError);
    EXPECT_EQ(std::unique_ptr<KRT::Task>(KRT::TaskMgr("root").getTask(kPlantedId)), nullptr);
    KRT::Task handle("root", kPlantedId.c_str());
    EXPECT_FALSE(handle.setProperty("data", "overwritten"));
    EXPECT_FALSE(handle.remove());
    EXPECT_EQ(VlbLibRemoveFinishedTask(nullptr, -1, true), -1);
}

// The cases share one fixture root, so each makes an entry with a name of its own and only the
// setting moves from one to the next.
TEST_F(StoreSafety, UnsafeRootsAreRefused) {
    struct Case {
        const char* name;
        std::function<std::string()> prepare;  // the root setting to use
    };
    const Case cases[] = {
        {"symlink to a good root",
         [&] {
             // The target has a mode the store accepts, which leaves the link as the only ground
             // for refusal.
             makeDirectory(root() + "/good", 01777);
             std::filesystem::create_directory_symlink(root() + "/good", root() + "/link");
             return root() + "/link";
         }},
        {"owned by an ordinary user",
         [&] {
             // The mode is acceptable here, so this case depends on the owner alone.
             makeDirectory(root() + "/theirs", 01777, nobodyUid());
             return root() + "/theirs";
         }},
        {"writable by all without the sticky bit",
         [&] {
             // Without the sticky bit, any user could rename or delete another user's folder in
             // the root.
             makeDirectory(root() + "/open", 0777);
             return root() + "/open";
         }},
        {"group-writable without the sticky bit",
         [&] {
             makeDirectory(root() + "/group", 0770);
             return root() + "/group";
         }},
        {"a regular file",
         [&] {
             std::ofstream(root() + "/file") << "x";
             return root() + "/file";
         }},
        {"a missing folder below a missing parent", [&] { return root() + "/no/such"; }},
        {"a relative path", [] { return std::string("relative-root"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string setting = c.prepare();
        setenv("ZUVO_TASK_ROOT", setting.c_str(), 1);
        expectRefused();
        std::error_code error;
        // A refusal has to come before the user's folder is made, not after.
        EXPECT_FALSE(std::filesystem::exists(setting + "/zuvo-tasks-root", error));
    }
    // A relative setting would resolve against the working directory, so that is searched as well.
    EXPECT_FALSE(std::filesystem::exists("relative-root"));
}

TEST_F(StoreSafety, PrivateRootWithoutStickyBitIsAccepted) {
    // Only the owner can write here, so nobody else can swap entries and the sticky bit is not
    // needed.
    makeDirectory(root() + "/private", 0755);
    setenv("ZUVO_TASK_ROOT", (root() + "/private").c_str(), 1);
    EXPECT_NO_THROW(KRT::Task("root", nullptr));
}

TEST_F(StoreSafety, RootProcessCreatesAMissingRootOpenToAllWhateverTheUmask) {
    std::string made = root() + "/made";
    setenv("ZUVO_TASK_ROOT", made.c_str(), 1);
    // Were the root's mode left to mkdir alone, this mask would turn 01777 into 01700 and shut
    // other users out.
    mode_t saved = umask(077);
    std::string id = KRT::Task("root", nullptr).getTaskId();
    umask(saved);
    struct stat st {};
    ASSERT_EQ(lstat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_NE(std::unique_ptr<KRT::Task>(KRT::TaskMgr("root").getTask(id)), nullptr);
}

TEST_F(StoreSafety, OrdinaryUserCreatesNeitherARootNorAnotherUsersFolder) {
    std::string missing = root() + "/missing";
    // Giving up root cannot be undone, so it happens in a child. Its exit code is 10 if the change
    // of user failed, otherwise the number of creations that wrongly succeeded, 0 to 2.
    testkit::ChildResult child = testkit::RunInChild([&](std::string&) {
        if (!testkit::BecomeNobody()) {
            return 10;
        }
        int failures = 0;
        try {
            // The root's mode 01777 lets any user make entries in it, so the refusal has to come
            // from the store's own check.
            KRT::Task task("root", nullptr);
            ++failures;
        } catch (const KRT::TaskStoreError&) {
        }
        // Changes the child's environment only; the parent keeps the fixture's root.
        setenv("ZUVO_TASK_ROOT", missing.c_str(), 1);
        try {
            KRT::Task task("nobody", nullptr);
            ++failures;
        } catch (const KRT::TaskStoreError&) {
        }
        return failures;
    });
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_FALSE(fileExists(folderOf("root")));
    EXPECT_FALSE(fileExists(missing));
}

TEST_F(StoreSafety, UnsafeUserFoldersAreRefusedAndLeftAlone) {
    struct Case {
        const char* name;
        std::function<std::string()> prepare;  // the folder that holds the planted record
    };
    // Lies outside the user's folder and is used by the symlink case alone, but the loop clears it
    // after each case.
    std::string elsewhere = root() + "/elsewhere";
    const Case cases[] = {
        {"symlink to a private folder",
         [&] {
             makeDirectory(elsewhere, 0700);
             std::filesystem::create_directory_symlink(elsewhere, folderOf());
             return elsewhere;
         }},
        {"owned by another user",
         [&] {
             makeDirectory(folderOf(), 0700, nobodyUid());
             return folderOf();
         }},
        {"readable by others",
         [&] {
             makeDirectory(folderOf(), 0755);
             return folderOf();
         }},
        {"open to the group",
         [&] {
             // 0710 gives the group search permission only, without reading or writing, and that
             // is already too much.
             makeDirectory(folderOf(), 0710);
             return folderOf();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // For the symlink case this is the link's target, so the record is planted and counted
        // where it really lies.
        std::string holder = c.prepare();
        plantRecord(holder);
        expectRefused();
        // Exactly the two planted files: nothing may be added, and the long finished record may
        // not be cleaned away.
        std::vector<std::string> expected = {kPlantedId + ".json", kPlantedId + ".lock"};
        std::vector<std::string> entries;
        for (const auto& entry : std::filesystem::directory_iterator(holder)) {
            entries.push_back(entry.path().filename().string());
        }
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, expected);
        // On a symlink this removes the link and not its target, hence the second call; a path
        // that does not exist is no error.
        std::filesystem::remove_all(folderOf());
        std::filesystem::remove_all(elsewhere);
    }

    // The loop has cleared the path, so a regular file can now take the folder's place.
    std::ofstream(folderOf()) << "not a folder";
    expectRefused();
}

TEST_F(StoreSafety, AFolderReplacedBetweenOperationsIsNeverUsedThroughTheOldOne) {
    const std::string before = newTask();
    const std::string moved = root() + "/moved";
    // A rename keeps the directory itself, so a descriptor opened on it earlier would still lead
    // to the moved one, while the path leads to the new folder made next.
    std::filesystem::rename(folderOf(), moved);
    makeDirectory(folderOf(), 0700);

    // The record went away with the old folder; finding it would mean that the old one is still in
    // use.
    EXPECT_EQ(std::unique_ptr<KRT::Task>(KRT::TaskMgr("root").getTask(before)), nullptr);
    const std::string after = newTask();
    EXPECT_TRUE(fileExists(recordPath(after)));
    EXPECT_FALSE(fileExists(moved + "/" + after + ".json"));

    // The same folder, opened up to others since: refused as a fresh one would be.
    ASSERT_EQ(chmod(folderOf().c_str(), 0755), 0);
    expectRefused();
}

TEST_F(StoreSafety, AFolderDescriptorClosedBehindTheStoresBackIsNeitherUsedNorClosed) {
    // Uses the store before the fork, so that any descriptor it keeps open is among those the
    // child inherits.
    newTask();
    const std::string other = root() + "/other";
    makeDirectory(other, 0700);
    // Told by the exit code alone: the child's channel to the parent goes with the rest.
    testkit::ChildResult child = testkit::RunInChild([&](std::string&) {
        // As a forked worker does: everything inherited closed, the numbers given out anew.
        close_range(3, ~0U, 0);
        std::vector<int> reused;
        // open hands out the lowest free number, so with 0 to 2 in use these take 3 to 10. A
        // number the store still remembers in that range now means the other folder, and a record
        // written through it would land there.
        for (int i = 0; i < 8; ++i) {
            reused.push_back(open(other.c_str(), O_RDONLY | O_DIRECTORY));
        }
        const std::string id = KRT::Task("root", nullptr).getTaskId();
        if (!fileExists(recordPath(id)) || fileExists(other + "/" + id + ".json")) {
            return 1;
        }
        // F_GETFD fails on a number that is not open, which shows whether the store closed one
        // that had come to belong to someone else.
        const auto closed = [](int fd) { return fcntl(fd, F_GETFD) < 0; };
        return std::any_of(reused.begin(), reused.end(), closed) ? 2 : 0;
    });
    EXPECT_EQ(child.exitCode, 0) << "1: the record is elsewhere; 2: a descriptor not the store's "
                                    "was closed";
}

}  // namespace
