/*
 * Creates tasks through KRT::Task and reads them back through a second object or from a second
 * process, so what the found copy shows came from the store and not from the writer's memory. A
 * task built with a null id gets a new one, and that id links the two sides: a child hands it up
 * in its output or captures it from the parent. Child lambdas report by exit code, which the
 * parent asserts before it looks at the result.
 */
#include "child_runner.h"
#include "krt_task.h"
#include "store_fixture.h"

#include <unistd.h>

#include <memory>

namespace {

using TaskRoundTrip = StoreTest;

TEST_F(TaskRoundTrip, NewTaskIsInTheStoreAtOnceWithNoProperties) {
    KRT::Task task("root", nullptr);
    EXPECT_EQ(task.getUser(), "root");
    std::unique_ptr<KRT::Task> found(KRT::TaskMgr("root").getTask(task.getTaskId()));
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(found->getProperty("data").isNull());
    EXPECT_FALSE(found->isFinished());
}

TEST_F(TaskRoundTrip, WhatAChildWritesTheParentReads) {
    testkit::ChildResult child = testkit::RunInChild([](std::string& output) {
        KRT::Task task("root", nullptr);
        Json::Value data;
        data["taskid"] = task.getTaskId();
        data["pid"] = static_cast<int>(getpid());
        output = task.getTaskId();
        return task.setProperty("data", data) ? 0 : 1;
    });
    ASSERT_EQ(child.exitCode, 0);
    std::unique_ptr<KRT::Task> task(KRT::TaskMgr("root").getTask(child.output));
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->getProperty("data")["taskid"].asString(), child.output);
    EXPECT_GT(task->getProperty("data")["pid"].asInt(), 0);
}

// A real path in an error item is any bytes; read back, it must name the same file.
TEST_F(TaskRoundTrip, KeepsTextThatIsNotUtf8ByteForByte) {
    KRT::Task task("root", nullptr);
    Json::Value data;
    // E2 82 is the start of a three-byte UTF-8 sequence, E9 is a Latin-1 letter and FF occurs
    // nowhere in UTF-8, so cut-off, foreign and impossible bytes are each covered.
    data["path"] = "/s/trunc-\xe2\x82.txt latin1-\xe9t\xe9 \xff";
    ASSERT_TRUE(task.setProperty("data", data));
    std::unique_ptr<KRT::Task> found(KRT::TaskMgr("root").getTask(task.getTaskId()));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->getProperty("data"), data);
}

TEST_F(TaskRoundTrip, WhatTheParentWritesAChildReadsAndExtends) {
    KRT::Task task("root", nullptr);
    Json::Value data;
    data["taskid"] = task.getTaskId();
    ASSERT_TRUE(task.setProperty("data", data));
    std::string id = task.getTaskId();

    testkit::ChildResult child = testkit::RunInChild([&](std::string&) {
        std::unique_ptr<KRT::Task> mine(KRT::TaskMgr("root").getTask(id));
        // Exit code 1 means the child did not see the parent's data; 2 means a write failed.
        if (!mine || mine->getProperty("data")["taskid"].asString() != id) {
            return 1;
        }
        // Starting from the stored value keeps taskid beside the new result.
        Json::Value merged = mine->getProperty("data");
        merged["result"] = "done";
        bool ok = mine->beginUpdate() && mine->setProperty("data", merged) && mine->finish(false);
        return ok ? 0 : 2;
    });
    ASSERT_EQ(child.exitCode, 0);

    // The copy stays as loaded until reload; the finished mark is read fresh.
    EXPECT_FALSE(task.getProperty("data").isMember("result"));
    EXPECT_TRUE(task.isFinished());
    ASSERT_TRUE(task.reload());
    EXPECT_EQ(task.getProperty("data")["result"].asString(), "done");
}

}  // namespace
