// The store on a file system that fills up or turns read-only, and records
// replaced by other kinds of file: writes fail whole, reads never follow or
// block, and no other record changes by a byte.
#include "krt_task.h"
#include "store_fixture.h"
#include "tmpfs_mount.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

namespace {

namespace fs = std::filesystem;

const char* const kDigest = "b1946ac92492d2347c6235b4d2611184";

// Every file of every user folder below the root, with its bytes.
std::map<std::string, std::string> storeFiles(const std::string& root) {
    // Keyed by full path, so comparing two of these maps shows added and lost files as well as
    // changed bytes.
    std::map<std::string, std::string> files;
    for (const auto& folder : fs::directory_iterator(root)) {
        // rfind from position 0 can only match at the start, so this is a prefix test.
        if (folder.path().filename().string().rfind("zuvo-tasks-", 0) != 0) {
            continue;
        }
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            files[entry.path().string()] = bytes.str();
        }
    }
    return files;
}

Json::Value digestData() {
    Json::Value data(Json::objectValue);
    data["md5"] = kDigest;
    return data;
}

// Leaves a finished record of the given user behind and returns its id; the Task object itself
// ends here, so later reads have to go through the store.
std::string finishedTask(const char* user) {
    KRT::Task task(user, nullptr);
    EXPECT_TRUE(task.setProperty("data", digestData()));
    EXPECT_TRUE(task.finish(false));
    return task.getTaskId();
}

class StoreFaults : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: mounts a tmpfs and writes for another user";
        }
    }
    // GoogleTest calls this after a skipped SetUp too, where unsetting a variable that was never
    // set does no harm.
    void TearDown() override { unsetenv("ZUVO_TASK_ROOT"); }
};

// Each fault gets a mount of its own and three phases: records made while the store works, calls
// under the fault, and the same calls once it is lifted. The lookups under the fault must still
// succeed, since only writing is impaired.
TEST_F(StoreFaults, FullOrReadOnlyStoreRefusesWritesAndKeepsEveryRecord) {
    struct Fault {
        const char* name;
        std::function<bool(TmpfsMount&)> apply;
        std::function<bool(TmpfsMount&)> lift;
    };
    const Fault faults[] = {
        {"no free blocks", [](TmpfsMount& m) { return m.fillBlocks(); },
         [](TmpfsMount& m) {
             m.unfill();
             return true;
         }},
        {"no free inodes", [](TmpfsMount& m) { return m.fillInodes(); },
         [](TmpfsMount& m) {
             m.unfill();
             return true;
         }},
        {"read-only", [](TmpfsMount& m) { return m.setReadOnly(true); },
         [](TmpfsMount& m) { return m.setReadOnly(false); }},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        // The small limits let the fill helpers use up this mount alone, and mode 1777 gives it
        // the sticky, world-writable root that the store accepts.
        TmpfsMount mount("size=256k,nr_inodes=64,mode=1777");
        if (mount.path().empty()) {
            GTEST_SKIP() << mount.error();
        }
        setenv("ZUVO_TASK_ROOT", mount.path().c_str(), 1);
        const std::string done = finishedTask("root");
        const std::string theirs = finishedTask("nobody");
        // Made before the fault, so that the failures below are those of updating an existing
        // record; creating one is tested separately by the throwing constructor.
        KRT::Task victim("root", nullptr);
        // Taken after the last write that should succeed, so any later difference comes from a
        // call made under the fault.
        const std::map<std::string, std::string> before = storeFiles(mount.path());

        ASSERT_TRUE(fault.apply(mount));
        EXPECT_THROW(KRT::Task("root", nullptr), KRT::TaskStoreError);
        EXPECT_FALSE(victim.setProperty("data", digestData()));
        EXPECT_FALSE(victim.finish(false));
        // 0 says that nothing was removed; a store refused outright gives -1, as expectRefused in
        // store_safety_test.cpp checks.
        EXPECT_EQ(VlbLibRemoveFinishedTask(nullptr, -1, false), 0);
        std::unique_ptr<KRT::Task> read(KRT::TaskMgr("root").getTask(done));
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(read->getProperty("data"), digestData());
        EXPECT_TRUE(read->isFinished());
        // Whole maps are compared, so a temporary file left by a failed write shows up as an extra
        // key.
        EXPECT_EQ(storeFiles(mount.path()), before) << "a failed write left something behind";

        ASSERT_TRUE(fault.lift(mount));
        EXPECT_NO_THROW(KRT::Task("root", nullptr));
        // The same object that failed under the fault must work again, without being made anew.
        EXPECT_TRUE(victim.setProperty("data", digestData()));
        EXPECT_TRUE(victim.finish(false));
        std::unique_ptr<KRT::Task> kept(KRT::TaskMgr("nobody").getTask(theirs));
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->getProperty("data"), digestData());
    }
}

using PlantedRecord = StoreTest;

// Each round puts something that is not a regular file where root's record was, then runs lookup,
// wait, update and removal on that id. Opening a FIFO that has no other end can block, so a
// mistake there would show as a hanging test rather than a failed expectation.
TEST_F(PlantedRecord, RecordReplacedByAnotherKindOfFileIsNeitherFollowedNorAwaited) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: makes a task of another user";
    }
    const std::string theirs = newTask(digestData(), "nobody");
    const std::string theirsPath = recordPath(theirs, "nobody");
    std::ifstream in(theirsPath, std::ios::binary);
    // Read once before the first plant and compared after each round, so a write through the
    // symlink cannot go unnoticed.
    const std::string theirsBytes{std::istreambuf_iterator<char>(in), {}};
    struct Plant {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    const Plant plants[] = {
        {"symlink to another user's record",
         [&](const std::string& path) { fs::create_symlink(theirsPath, path); }},
        {"FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
        {"folder", [](const std::string& path) { fs::create_directory(path); }},
    };
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.name);
        const std::string id = newTask(Json::Value("mine"));
        // Frees the name first: symlink and mkfifo fail on a path that exists.
        fs::remove(recordPath(id));
        plant.make(recordPath(id));

        EXPECT_EQ(std::unique_ptr<KRT::Task>(KRT::TaskMgr("root").getTask(id)), nullptr);
        KRT::Task handle("root", id.c_str());
        EXPECT_FALSE(handle.isFinished());
        EXPECT_EQ(WaitForTaskDataReady(&handle, "data", 1), 0);
        EXPECT_FALSE(handle.setProperty("data", digestData()));
        EXPECT_FALSE(handle.finish(false));
        // The results of these two calls are left unchecked, as the plant may or may not go; what
        // counts is the other user's record, examined next.
        VlbLibRemoveFinishedTask(&handle, -1, true);
        handle.remove();

        std::ifstream after(theirsPath, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after), {}), theirsBytes);
        // symlink_status does not follow links, so this also fails if the other user's record was
        // itself replaced by a link.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(theirsPath)));
        // Deletes a symlink and not its target, takes a folder as well as a file, and does not
        // mind if the plant is already gone.
        fs::remove_all(recordPath(id));
    }
}

}  // namespace
