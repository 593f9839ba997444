#include "child_runner.h"
#include "krt_task.h"
#include "store_fixture.h"
#include "wait_until.h"

#include <json/writer.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

namespace {

using Clock = std::chrono::steady_clock;
using TaskWait = StoreTest;

constexpr int kLongLimitSeconds = 60;
// Far below the limit yet far above any plausible scheduling delay.
constexpr auto kWellBeforeTheLimit = std::chrono::seconds(20);

Json::Value dataWith(const char* key, int value = 1) {
    Json::Value data(Json::objectValue);
    data["taskid"] = "x";
    if (key != nullptr) {
        data[key] = value;
    }
    return data;
}

void noOp(int) {}

// The inode numbers that the process's inotify instances watch (its fdinfo "ino:" fields).
std::set<ino_t> watchedInodes(pid_t pid) {
    std::set<ino_t> inodes;
    std::error_code error;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fdinfo";
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        std::ifstream info(entry.path());
        std::string line;
        while (std::getline(info, line)) {
            const std::size_t at = line.find(" ino:");
            if (line.rfind("inotify ", 0) == 0 && at != std::string::npos) {
                std::istringstream hex(line.substr(at + 5));
                unsigned long inode = 0;
                hex >> std::hex >> inode;
                inodes.insert(static_cast<ino_t>(inode));
            }
        }
    }
    return inodes;
}

TEST_F(TaskWait, ReadyAtOnce) {
    std::string id = newTask(dataWith("pid"));
    KRT::Task task("root", id.c_str());
    EXPECT_NE(WaitForTaskDataReady(&task, "data", kLongLimitSeconds), 0);
    EXPECT_NE(WaitForTaskDataKeyReady(&task, "data", "pid", kLongLimitSeconds), 0);
    EXPECT_EQ(WaitForTaskDataReady(nullptr, "data", kLongLimitSeconds), 0);
}

TEST_F(TaskWait, NoticesAnotherProcessWritingLater) {
    std::string id = newTask();
    std::unique_ptr<KRT::Task> task(KRT::TaskMgr("root").getTask(id));
    ASSERT_NE(task, nullptr);
    // A write of another property wakes the wait without ending it.
    testkit::Child writer([&](std::string&) {
        KRT::Task mine("root", id.c_str());
        usleep(200000);
        bool first = mine.setProperty("other", dataWith(nullptr));
        usleep(200000);
        return first && mine.setProperty("data", dataWith("pid")) ? 0 : 1;
    });
    Clock::time_point start = Clock::now();
    EXPECT_NE(WaitForTaskDataReady(task.get(), "data", kLongLimitSeconds), 0);
    EXPECT_NE(WaitForTaskDataKeyReady(task.get(), "data", "pid", kLongLimitSeconds), 0);
    EXPECT_LT(Clock::now() - start, kWellBeforeTheLimit);
    // The wait refreshed the object's copy.
    EXPECT_TRUE(task->getProperty("data").isMember("pid"));
    EXPECT_EQ(writer.Wait().exitCode, 0);
}

// Every task leaves names behind in the user's folder, and adding a watch on a folder costs
// time in proportion to every name it has held: a waiting task must not watch that folder.
TEST_F(TaskWait, WatchesNotTheFolderThatTasksLeaveNamesIn) {
    const std::string id = newTask();
    testkit::Child waiter([&](std::string&) {
        KRT::Task task("root", id.c_str());
        return WaitForTaskDataReady(&task, "data", kLongLimitSeconds) != 0 ? 0 : 1;
    });
    std::set<ino_t> watched;
    const bool watching = testkit::WaitUntil(
        [&] {
            watched = watchedInodes(waiter.pid());
            return !watched.empty();
        },
        std::chrono::seconds(20), std::chrono::milliseconds(1));
    struct stat folder {};
    ASSERT_EQ(stat(folderOf().c_str(), &folder), 0);
    EXPECT_TRUE(KRT::Task("root", id.c_str()).setProperty("data", dataWith(nullptr)));
    EXPECT_EQ(waiter.Wait().exitCode, 0);
    EXPECT_TRUE(watching) << "the wait set up no watch";
    EXPECT_EQ(watched.count(folder.st_ino), 0u) << "the wait watches the user's folder";
}

TEST_F(TaskWait, GivesUpWhenTheLimitPasses) {
    // Unfinished, and made by this process, which may still write its data.
    std::string id = newTask();
    KRT::Task task("root", id.c_str());
    Clock::time_point start = Clock::now();
    EXPECT_EQ(WaitForTaskDataKeyReady(&task, "data", "pid", 1), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(WaitForTaskDataReady(&task, "other", 0), 0);
}

// A record that can no longer get what is waited for answers at once, not at the limit.
TEST_F(TaskWait, ReturnsZeroAtOnceWhenTheDataCanNeverCome) {
    struct Case {
        const char* name;
        std::function<std::string()> arrange;  // the task's id
        bool keyWaitOnly;
    };
    const std::vector<Case> cases = {
        {"data without the key", [&] { return newTask(dataWith(nullptr)); }, true},
        {"data of another shape", [&] { return newTask(Json::Value("text")); }, true},
        {"finished without data",
         [&] {
             std::string id = newTask();
             EXPECT_TRUE(KRT::Task("root", id.c_str()).finish(false));
             return id;
         },
         false},
        {"its creator has ended",
         [&] {
             const testkit::ChildResult made = testkit::RunInChild([](std::string& out) {
                 out = KRT::Task("root", nullptr).getTaskId();
                 return 0;
             });
             EXPECT_EQ(made.exitCode, 0);
             return made.output;
         },
         false},
        {"its creator's pid names a later process",
         [&] {
             std::string id = newTask();
             Json::Value record = readRecordFile(id);
             EXPECT_TRUE(record["creator"].isObject());
             record["creator"]["start"] = record["creator"]["start"].asUInt64() + 1;
             writeRecordFile(id, Json::writeString(Json::StreamWriterBuilder(), record));
             return id;
         },
         false},
    };
    for (const Case& c : cases) {
        const std::string id = c.arrange();
        KRT::Task task("root", id.c_str());
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(WaitForTaskDataKeyReady(&task, "data", "pid", kLongLimitSeconds), 0) << c.name;
        if (!c.keyWaitOnly) {
            EXPECT_EQ(WaitForTaskDataReady(&task, "data", kLongLimitSeconds), 0) << c.name;
        }
        EXPECT_LT(Clock::now() - start, kWellBeforeTheLimit) << c.name;
    }
}

// Data written just before its creator ends is found, not taken for data that never comes.
TEST_F(TaskWait, FindsDataThatItsEndedCreatorWrote) {
    const testkit::ChildResult made = testkit::RunInChild([](std::string& out) {
        KRT::Task mine("root", nullptr);
        out = mine.getTaskId();
        return mine.setProperty("data", dataWith("pid")) ? 0 : 1;
    });
    ASSERT_EQ(made.exitCode, 0);
    KRT::Task task("root", made.output.c_str());
    EXPECT_NE(WaitForTaskDataKeyReady(&task, "data", "pid", kLongLimitSeconds), 0);
}

TEST_F(TaskWait, ReturnsZeroWhenTheRecordIsRemoved) {
    std::string id = newTask();
    KRT::Task task("root", id.c_str());
    testkit::Child remover([&](std::string&) {
        usleep(200000);
        return KRT::Task("root", id.c_str()).remove() ? 0 : 1;
    });
    Clock::time_point start = Clock::now();
    EXPECT_EQ(WaitForTaskDataReady(&task, "data", kLongLimitSeconds), 0);
    EXPECT_LT(Clock::now() - start, kWellBeforeTheLimit);
    EXPECT_EQ(remover.Wait().exitCode, 0);
}

// The wait of a "status" that holds its answer: the finish, the limit (in ms) or the removal.
TEST_F(TaskWait, ForTheFinishEndsAtTheFinishTheLimitOrTheRemoval) {
    constexpr int kLongLimitMs = kLongLimitSeconds * 1000;
    // The tasks' worker: alive, leading a group of its own, as a worker does.
    testkit::Child worker([](std::string&) {
        pause();
        return 0;
    });
    ASSERT_EQ(setpgid(worker.pid(), worker.pid()), 0);
    const auto dataWith = [&](const char* key) { return ::dataWith(key, worker.pid()); };
    const std::string done = newTask(dataWith("pid"));
    ASSERT_TRUE(KRT::Task("root", done.c_str()).finish(false));
    KRT::Task finished("root", done.c_str());
    EXPECT_NE(WaitForTaskFinished(&finished, kLongLimitMs), 0);
    EXPECT_EQ(WaitForTaskFinished(nullptr, kLongLimitMs), 0);

    const std::string id = newTask(dataWith("pid"));
    KRT::Task task("root", id.c_str());
    Clock::time_point start = Clock::now();
    EXPECT_EQ(WaitForTaskFinished(&task, 300), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(290));

    // A write that does not finish the task wakes the wait without ending it.
    testkit::Child finisher([&](std::string&) {
        KRT::Task mine("root", id.c_str());
        usleep(200000);
        bool written = mine.setProperty("other", dataWith(nullptr));
        usleep(200000);
        return written && mine.beginUpdate() && mine.finish(false) ? 0 : 1;
    });
    start = Clock::now();
    EXPECT_NE(WaitForTaskFinished(&task, kLongLimitMs), 0);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_LT(Clock::now() - start, kWellBeforeTheLimit);
    EXPECT_EQ(finisher.Wait().exitCode, 0);

    const std::string gone = newTask(dataWith("pid"));
    KRT::Task removed("root", gone.c_str());
    testkit::Child remover([&](std::string&) {
        usleep(200000);
        return KRT::Task("root", gone.c_str()).remove() ? 0 : 1;
    });
    start = Clock::now();
    EXPECT_EQ(WaitForTaskFinished(&removed, kLongLimitMs), 0);
    EXPECT_LT(Clock::now() - start, kWellBeforeTheLimit);
    EXPECT_EQ(remover.Wait().exitCode, 0);

    // A worker that dies unfinished ends the wait too: its task never finishes.
    const std::string orphaned = newTask(dataWith("pid"));
    KRT::Task orphan("root", orphaned.c_str());
    kill(worker.pid(), SIGKILL);
    worker.Wait();
    start = Clock::now();
    EXPECT_EQ(WaitForTaskFinished(&orphan, kLongLimitMs), 0);
    EXPECT_LT(Clock::now() - start, kWellBeforeTheLimit);
}

TEST_F(TaskWait, ReturnsAtOnceWhenASignalHandlerInterrupts) {
    struct sigaction action {};
    action.sa_handler = noOp;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    std::string id = newTask();
    KRT::Task task("root", id.c_str());
    pid_t waiter = getpid();
    // Keeps signalling, so that a signal that lands before the wait starts does not matter.
    testkit::Child signaller([&](std::string&) {
        while (kill(waiter, SIGUSR1) == 0) {
            usleep(100000);
        }
        return 0;
    });
    Clock::time_point start = Clock::now();
    EXPECT_EQ(WaitForTaskDataReady(&task, "data", kLongLimitSeconds), 0);
    EXPECT_LT(Clock::now() - start, kWellBeforeTheLimit);
    kill(signaller.pid(), SIGKILL);
    signaller.Wait();
    sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
