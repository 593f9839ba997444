#include "child_runner.h"
#include "krt_task.h"
#include "proc_scan.h"
#include "store_fixture.h"
#include "wait_until.h"

#include <fcntl.h>
#include <json/reader.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testkit::Child;
using testkit::ChildResult;
using TaskConcurrency = StoreTest;

constexpr int kWriters = 8;
constexpr int kRounds = 25;

// False for anything but a whole JSON object.
bool parseStrictly(const std::string& text, Json::Value& value) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    return reader->parse(text.data(), text.data() + text.size(), &value, nullptr) &&
           value.isObject();
}

bool isLowerHexId(const std::string& id) {
    return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

int writeRounds(const std::string& id, int writer) {
    std::string own = "p" + std::to_string(writer);
    for (int round = 0; round < kRounds; ++round) {
        std::unique_ptr<KRT::Task> task(KRT::TaskMgr("root").getTask(id));
        if (!task || !task->setProperty(own.c_str(), round) || !task->beginUpdate()) {
            return 1;
        }
        int count = task->getProperty("count").asInt();
        if (!task->setProperty("count", count + 1)) {
            return 2;
        }
    }
    return 0;
}

// Reads the raw record until every write has landed; 1 if it ever sees a torn one.
int readUntilComplete(const std::string& path) {
    for (;;) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        Json::Value record;
        if (!parseStrictly(text.str(), record)) {
            return 1;
        }
        if (record["properties"]["count"].asInt() == kWriters * kRounds) {
            return 0;
        }
    }
}

TEST_F(TaskConcurrency, ConcurrentWritersLoseNothingAndReadersNeverSeeATornRecord) {
    std::string id = newTask();
    ASSERT_TRUE(KRT::Task("root", id.c_str()).setProperty("count", 0));

    std::vector<std::unique_ptr<Child>> children;
    std::string path = recordPath(id);
    children.push_back(
        std::make_unique<Child>([&](std::string&) { return readUntilComplete(path); }));
    for (int writer = 0; writer < kWriters; ++writer) {
        children.push_back(
            std::make_unique<Child>([&, writer](std::string&) { return writeRounds(id, writer); }));
    }
    for (auto& child : children) {
        EXPECT_EQ(child->Wait().exitCode, 0);
    }

    std::unique_ptr<KRT::Task> task(KRT::TaskMgr("root").getTask(id));
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->getProperty("count").asInt(), kWriters * kRounds);
    for (int writer = 0; writer < kWriters; ++writer) {
        EXPECT_EQ(task->getProperty(("p" + std::to_string(writer)).c_str()).asInt(), kRounds - 1);
    }
}

TEST_F(TaskConcurrency, IdsAreUniqueAcrossProcesses) {
    constexpr int kProcesses = 8;
    constexpr int kTasksEach = 25;
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < kProcesses; ++i) {
        children.push_back(std::make_unique<Child>([](std::string& output) {
            for (int n = 0; n < kTasksEach; ++n) {
                output += KRT::Task("root", nullptr).getTaskId() + "\n";
            }
            return 0;
        }));
    }
    std::set<std::string> ids;
    for (auto& child : children) {
        ChildResult result = child->Wait();
        ASSERT_EQ(result.exitCode, 0);
        std::istringstream lines(result.output);
        for (std::string id; std::getline(lines, id);) {
            EXPECT_TRUE(isLowerHexId(id)) << id;
            ids.insert(id);
        }
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kProcesses * kTasksEach));
}

// One worker's creates, finishes and removals; a store this small is swept whole, and its
// finished tasks counted anew, by every create.
int finishAndRemove(int tasks) {
    std::vector<std::string> kept;
    for (int i = 0; i < tasks; ++i) {
        KRT::Task task("root", nullptr);
        if (!task.finish(false)) {
            return 1;
        }
        kept.push_back(task.getTaskId());
        if (kept.size() > 2) {
            KRT::Task("root", kept.front().c_str()).remove();
            kept.erase(kept.begin());
        }
        VlbLibRemoveFinishedTask(nullptr, -1, false);
    }
    return 0;
}

// The finished tasks among the records of the user folder.
long long FinishedRecords(const std::string& folder) {
    long long finished = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == 37 && name.compare(32, 5, ".json") == 0) {
            std::ifstream in(entry.path());
            std::stringstream text;
            text << in.rdbuf();
            Json::Value record;
            finished += parseStrictly(text.str(), record) && record["finished"].asBool() ? 1 : 0;
        }
    }
    return finished;
}

// The folder's finished count, its base and what was added since; -1 when there is none.
long long FinishedCountOf(const std::string& folder) {
    std::ifstream in(folder + "/.finished-count");
    long long base = -1;
    long long added = 0;
    in >> base >> added;
    return base < 0 ? -1 : base + added;
}

TEST_F(TaskConcurrency, TheFinishedCountNeverFallsBelowTheFinishedTasks) {
    constexpr int kWorkers = 6;
    constexpr int kTasksEach = 150;
    std::vector<std::unique_ptr<Child>> workers;
    for (int i = 0; i < kWorkers; ++i) {
        workers.push_back(
            std::make_unique<Child>([](std::string&) { return finishAndRemove(kTasksEach); }));
    }
    // Every other worker is killed outright, wherever it happens to be.
    for (int i = 1; i < kWorkers; i += 2) {
        usleep(5000);
        kill(workers[i]->pid(), SIGKILL);
    }
    for (const auto& worker : workers) {
        const ChildResult result = worker->Wait();
        EXPECT_TRUE(result.exitCode == 0 || result.signal == SIGKILL) << result.output;
    }
    EXPECT_GE(FinishedCountOf(folderOf()), FinishedRecords(folderOf()));
    newTask();
    EXPECT_EQ(FinishedCountOf(folderOf()), FinishedRecords(folderOf()));
}

// Whether /proc/locks shows the process waiting for a flock ("1: -> FLOCK ADVISORY WRITE PID").
bool WaitsForAFlock(pid_t pid) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, arrow, kind, advisory, mode, owner;
        fields >> number >> arrow >> kind >> advisory >> mode >> owner;
        if (arrow == "->" && kind == "FLOCK" && owner == std::to_string(pid)) {
            return true;
        }
    }
    return false;
}

// A removal of a finished task held up at the count while a sweep counts the folder anew: had
// it unlinked the record before it took the count, the sweep would have left the record out and
// the removal would take it off a second time.
TEST_F(TaskConcurrency, ARemovalOvertakenByACountingSweepLeavesTheCountAnUpperBound) {
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        KRT::Task task("root", nullptr);
        ASSERT_TRUE(task.finish(false));
        ids.push_back(task.getTaskId());
    }
    ASSERT_EQ(FinishedCountOf(folderOf()), 3);
    const int count = open((folderOf() + "/.finished-count").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(count, 0);
    ASSERT_EQ(flock(count, LOCK_EX), 0);
    const std::string removed = ids[0];
    Child remover(
        [&](std::string&) { return KRT::Task("root", removed.c_str()).remove() ? 0 : 1; });
    ASSERT_TRUE(testkit::WaitUntil([&] { return WaitsForAFlock(remover.pid()); },
                                   std::chrono::seconds(10), std::chrono::milliseconds(1)));
    // Stopped before the count is let go, so that the sweep takes the count first.
    ASSERT_EQ(kill(remover.pid(), SIGSTOP), 0);
    ASSERT_TRUE(testkit::WaitUntil(
        [&] {
            const auto entry = testkit::ProcessEntry(remover.pid());
            return entry && entry->state == 'T';
        },
        std::chrono::seconds(10), std::chrono::milliseconds(1)));
    // Unlocked, not only closed: the remover shares the open file, and with it the lock.
    flock(count, LOCK_UN);
    close(count);
    newTask();  // its clean-up counts the folder
    ASSERT_EQ(kill(remover.pid(), SIGCONT), 0);
    const ChildResult result = remover.Wait();
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_GE(FinishedCountOf(folderOf()), FinishedRecords(folderOf()));
}

}  // namespace
