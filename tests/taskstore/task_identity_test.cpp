/*
 * Exercises the task store under two identities. The test process creates a task for nobody or for
 * root, and a child that has switched to nobody through BecomeNobody then works on the store. The
 * switch is made in a child so that the test process keeps its own identity for the checks that
 * follow. The child names the step that failed by its exit code, and the parent opens the tasks
 * again to see what the child left.
 */
#include "child_runner.h"
#include "krt_task.h"
#include "store_fixture.h"

#include <pwd.h>
#include <sys/stat.h>

#include <memory>

namespace {

using TaskIdentity = StoreTest;

TEST_F(TaskIdentity, RootMakesATaskThatItsUserThenOwnsAndUses) {
    std::string id = KRT::Task("nobody", nullptr).getTaskId();
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    for (const std::string& path :
         {folderOf("nobody"), recordPath(id, "nobody"), lockPath(id, "nobody")}) {
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, nobody->pw_uid) << path;
        // No bit may be set for group or others: 0600 and 0700 pass, while 0640 leaves 040 and
        // fails.
        EXPECT_EQ(st.st_mode & 077, 0u) << path;
    }

    testkit::ChildResult child = testkit::RunInChild([&](std::string&) {
        if (!testkit::BecomeNobody()) {
            return 10;
        }
        std::unique_ptr<KRT::Task> task(KRT::TaskMgr("nobody").getTask(id));
        if (!task || !task->beginUpdate() || !task->setProperty("data", "from nobody")) {
            return 1;
        }
        return task->finish(false) ? 0 : 2;
    });
    EXPECT_EQ(child.exitCode, 0);
    std::unique_ptr<KRT::Task> task(KRT::TaskMgr("nobody").getTask(id));
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->getProperty("data").asString(), "from nobody");
    EXPECT_TRUE(task->isFinished());
}

TEST_F(TaskIdentity, SwitchedUserKeepsToItsOwnStore) {
    std::string rootTask = newTask(Json::Value("secret"));
    testkit::ChildResult child = testkit::RunInChild([&](std::string& output) {
        if (!testkit::BecomeNobody()) {
            return 10;
        }
        KRT::Task own("nobody", nullptr);
        // Hands the id to the parent, which opens this task through child.output once the child
        // has ended.
        output = own.getTaskId();
        if (!own.setProperty("data", "mine")) {
            return 1;
        }
        if (std::unique_ptr<KRT::Task>(KRT::TaskMgr("root").getTask(rootTask)) != nullptr) {
            return 2;
        }
        if (KRT::Task("root", rootTask.c_str()).remove()) {
            return 3;
        }
        // A constructor has no result to return, so the refusal has to arrive as a TaskStoreError;
        // getting past the constructor is the failure.
        try {
            KRT::Task intruder("root", nullptr);
            return 4;
        } catch (const KRT::TaskStoreError&) {
        }
        // A null task sweeps the store of the effective user, which is not refused.
        return VlbLibRemoveFinishedTask(nullptr, -1, false) >= 0 ? 0 : 5;
    });
    ASSERT_EQ(child.exitCode, 0);
    EXPECT_EQ(readRecordFile(rootTask)["properties"]["data"].asString(), "secret");
    std::unique_ptr<KRT::Task> theirs(KRT::TaskMgr("nobody").getTask(child.output));
    ASSERT_NE(theirs, nullptr);
    EXPECT_EQ(theirs->getProperty("data").asString(), "mine");
}

}  // namespace
