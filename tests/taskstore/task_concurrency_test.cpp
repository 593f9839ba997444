#include "child_runner.h"
#include "krt_task.h"
#include "store_fixture.h"

#include <json/reader.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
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
    const auto finishedTasks = [&] {
        long long finished = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folderOf())) {
            const std::string name = entry.path().filename().string();
            if (name.size() == 37 && name.compare(32, 5, ".json") == 0) {
                finished += readRecordFile(name.substr(0, 32))["finished"].asBool();
            }
        }
        return finished;
    };
    const auto bound = [&] {
        std::ifstream in(folderOf() + "/.finished-count");
        long long base = -1;
        long long added = 0;
        in >> base >> added;
        return base + added;
    };
    EXPECT_GE(bound(), finishedTasks());
    newTask();
    EXPECT_EQ(bound(), finishedTasks());
}

}  // namespace
