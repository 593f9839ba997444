/*
 * Takes tasks through update, finish and removal, and checks both what the task object answers and
 * what lies in the folder. Several tests reach one record through two objects, where one holds an
 * update or an outdated view while the other, here or in a child, writes or removes it.
 * beginUpdate opens an update and finish or the object's destruction ends it; changes made in
 * between may stay out of the record file until then. Other tests count the renames into the
 * folder and the absent names the kernel caches.
 */
#include "child_runner.h"
#include "krt_task.h"
#include "store_fixture.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <memory>

namespace {

using TaskLifecycle = StoreTest;

TEST_F(TaskLifecycle, FinishMarksTheTaskAndFinishNowRemovesIt) {
    KRT::Task kept("root", nullptr);
    ASSERT_TRUE(kept.beginUpdate());
    ASSERT_TRUE(kept.finish(false));
    EXPECT_TRUE(kept.isFinished());
    // A missing finishedAt would read as 0 and fail here; the 60 seconds leave room for a slow
    // run.
    EXPECT_GE(readRecordFile(kept.getTaskId())["finishedAt"].asInt64(), epochSeconds() - 60);

    KRT::Task dropped("root", nullptr);
    ASSERT_TRUE(dropped.finish(true));
    EXPECT_FALSE(fileExists(recordPath(dropped.getTaskId())));
    EXPECT_FALSE(fileExists(lockPath(dropped.getTaskId())));
}

// In a child, so that a self-deadlock ends by the child's alarm instead of hanging the run.
TEST_F(TaskLifecycle, RemoveWhileHoldingItsOwnUpdateDoesNotDeadlock) {
    std::string id = newTask();
    testkit::ChildResult child = testkit::RunInChild([&](std::string&) {
        KRT::Task worker("root", id.c_str());
        if (!worker.beginUpdate() || !worker.setProperty("data", 1)) {
            return 1;
        }
        if (!worker.remove()) {
            return 2;
        }
        // The condition covers both calls: if either still succeeds on the removed task, the child
        // exits with 3.
        return worker.finish(false) || worker.setProperty("data", 2) ? 3 : 0;
    });
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(taskEntries(), std::vector<std::string>{});
}

TEST_F(TaskLifecycle, WritesAfterARemoveNeverResurrectTheRecord) {
    std::string id = newTask(Json::Value(1));
    std::unique_ptr<KRT::Task> worker(KRT::TaskMgr("root").getTask(id));
    ASSERT_NE(worker, nullptr);
    ASSERT_TRUE(KRT::Task("root", id.c_str()).remove());
    // The second removal finds no record and has to say so by returning false.
    EXPECT_FALSE(KRT::Task("root", id.c_str()).remove());

    EXPECT_FALSE(worker->setProperty("data", 2));
    EXPECT_FALSE(worker->beginUpdate());
    EXPECT_FALSE(worker->finish(false));
    EXPECT_FALSE(worker->reload());
    // Nothing of the vanished record may pass for its data.
    EXPECT_TRUE(worker->getProperty("data").isNull());
    EXPECT_EQ(std::unique_ptr<KRT::Task>(KRT::TaskMgr("root").getTask(id)), nullptr);
    EXPECT_EQ(taskEntries(), std::vector<std::string>{});
}

TEST_F(TaskLifecycle, AnUpdateHoldsOffOtherWritersUntilFinish) {
    KRT::Task task("root", nullptr);
    std::string id = task.getTaskId();
    ASSERT_TRUE(task.beginUpdate());
    testkit::Child other([&](std::string&) {
        return KRT::Task("root", id.c_str()).setProperty("other", 1) ? 0 : 1;
    });
    // Gives the child time to reach its write and block there. A child slower than this cannot
    // fail the test, since its property is then missing from the record all the same.
    usleep(300000);
    EXPECT_TRUE(task.setProperty("mine", 1));
    EXPECT_FALSE(readRecordFile(id)["properties"].isMember("other"));
    // Has to come before Wait: the child can only end once the update is released. Its write then
    // lands on a finished record, and the mark must survive it.
    ASSERT_TRUE(task.finish(false));
    EXPECT_EQ(other.Wait().exitCode, 0);
    Json::Value record = readRecordFile(id);
    EXPECT_TRUE(record["properties"].isMember("mine"));
    EXPECT_TRUE(record["properties"].isMember("other"));
    EXPECT_TRUE(record["finished"].asBool());
}

// Each record write costs a new file and two renames in the user's folder, which every task
// of the user shares: the worker's result and its finished mark go in one.
TEST_F(TaskLifecycle, AnUpdateStoresItsChangesWithTheFinishedMarkInOneWrite) {
    const std::string id = newTask(Json::Value(1));
    // The watch starts after newTask, so the rename that created the record is not counted.
    // IN_NONBLOCK lets the read below return at once when no event is queued, instead of hanging.
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(inotify_add_watch(watch, folderOf().c_str(), IN_MOVED_TO), 0);
    KRT::Task worker("root", id.c_str());
    ASSERT_TRUE(worker.beginUpdate());
    EXPECT_TRUE(worker.setProperty("data", 2));
    EXPECT_TRUE(worker.setProperty("more", 3));
    EXPECT_TRUE(worker.markResultRead());
    // A reload within the update must keep the pending changes: the worker still sees 2 while the
    // file holds 1.
    EXPECT_TRUE(worker.reload());
    EXPECT_EQ(worker.getProperty("data").asInt(), 2);
    EXPECT_EQ(readRecordFile(id)["properties"]["data"].asInt(), 1);
    ASSERT_TRUE(worker.finish(false));

    alignas(inotify_event) char events[4096];
    const ssize_t got = read(watch, events, sizeof events);
    close(watch);
    int writes = 0;
    for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        writes += event->len > 0 && id + ".json" == event->name;
        // Events vary in length, as the name follows the struct, padded with nulls. A name of 37
        // characters takes 48 bytes, so the step is 16 + 48 = 64.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    EXPECT_EQ(writes, 1);
    const Json::Value record = readRecordFile(id);
    EXPECT_EQ(record["properties"]["data"].asInt(), 2);
    EXPECT_EQ(record["properties"]["more"].asInt(), 3);
    EXPECT_TRUE(record["resultRead"].asBool());
    EXPECT_TRUE(record["finished"].asBool());
}

TEST_F(TaskLifecycle, DestroyingAnObjectReleasesItsUpdateAndKeepsTheRecord) {
    std::string id = newTask();
    testkit::ChildResult child = testkit::RunInChild([&](std::string&) {
        {
            // The inner block destroys the holder without a finish, so its destructor has to
            // release the update; otherwise the write after the block would wait for a lock held
            // by its own process.
            KRT::Task holder("root", id.c_str());
            if (!holder.beginUpdate() || !holder.setProperty("held", 1)) {
                return 1;
            }
        }
        return KRT::Task("root", id.c_str()).setProperty("data", 1) ? 0 : 2;
    });
    EXPECT_EQ(child.exitCode, 0);
    EXPECT_EQ(readRecordFile(id)["properties"]["data"].asInt(), 1);
    // The holder's change was stored, not dropped, and the later write through another object kept
    // it.
    EXPECT_EQ(readRecordFile(id)["properties"]["held"].asInt(), 1);
}

// The machine's count of names the kernel remembers as absent (negative dentries).
long negativeNames() {
    std::ifstream in("/proc/sys/fs/dentry-state");
    long fields[5] = {};
    for (long& field : fields) {
        in >> field;
    }
    return fields[4];
}

// A name unlinked while nobody holds it open stays cached as absent, so that a folder would
// keep one for every name it ever held. The count is the machine's: of several rounds, the
// quietest shows what the tasks left.
TEST_F(TaskLifecycle, TasksLeaveNoNamesBehindInTheFolder) {
    constexpr int kRounds = 5;
    constexpr int kTasksEach = 300;
    long fewest = LONG_MAX;
    for (int round = 0; round < kRounds; ++round) {
        const long before = negativeNames();
        for (int i = 0; i < kTasksEach; ++i) {
            KRT::Task task("root", nullptr);
            ASSERT_TRUE(task.setProperty("data", Json::Value("result")));
            ASSERT_TRUE(KRT::Task("root", task.getTaskId().c_str()).finish(false));
            ASSERT_TRUE(task.markResultRead());
            VlbLibRemoveFinishedTask(&task, -1, false);
            // remove returns false for a record that is already gone, so this also shows that the
            // sweep before it left the task in place.
            ASSERT_TRUE(task.remove());
        }
        // Other processes can push a round's difference up: with 340, 12 and 95 the result is 12.
        // One name left per task would add about 300 in every round and miss the limit.
        fewest = std::min(fewest, negativeNames() - before);
    }
    EXPECT_LT(fewest, kTasksEach) << "names cached as absent after " << kTasksEach << " tasks";
    EXPECT_EQ(taskEntries(), std::vector<std::string>{});
}

}  // namespace
