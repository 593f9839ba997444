/*
 * Fills a task store by using KRT::Task directly in several child processes. AddFinishedTasks and
 * AgeStore share FillInChildren and differ only in whether each finished task is removed again.
 * The store root and the settings travel in environment variables, which the children inherit.
 */
#include "store_fill.h"

#include "child_runner.h"
#include "krt_task.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace bench {

const std::map<std::string, std::string> kKeepEverything = {{"ZUVO_TASK_CAP", "1000000"},
                                                            {"ZUVO_TASK_GRACE_SECONDS", "86400"}};

namespace {

constexpr int kFillProcesses = 8;

// One task with its data and result, as the start and the worker write them; its id.
std::string AddFinishedTask(const std::string& user) {
    KRT::Task task(user.c_str(), nullptr);
    Json::Value data(Json::objectValue);
    data["taskid"] = task.getTaskId();
    data["pid"] = 999999;
    data["md5"] = "d41d8cd98f00b204e9800998ecf8427e";
    // Held to the end: another filler's sweep would remove a record whose worker is gone.
    if (!task.beginUpdate() || !task.setProperty("data", data) || !task.finish(false)) {
        throw std::runtime_error("cannot fill the store of " + user);
    }
    return task.getTaskId();
}

void AddTasksHere(const std::string& user, int count, bool remove) {
    for (int i = 0; i < count; ++i) {
        const std::string id = AddFinishedTask(user);
        // The task is opened again by its id, after the object that created and finished it has
        // been destroyed.
        if (remove && !KRT::Task(user.c_str(), id.c_str()).remove()) {
            throw std::runtime_error("cannot remove a task of " + user);
        }
    }
}

void FillInChildren(const std::string& root, const std::string& user, int count, bool remove) {
    // Set before the first task and before the children start, so this process and the fillers
    // work on the same root.
    setenv("ZUVO_TASK_ROOT", root.c_str(), 1);
    for (const auto& [name, value] : kKeepEverything) {
        setenv(name.c_str(), value.c_str(), 1);
    }
    // The first one alone: the user's folder is made, and handed to the user, only once.
    AddTasksHere(user, count > 0 ? 1 : 0, remove);
    // One task is already made. For a count of 9,999 the remaining 9,998 split into 1,250 for the
    // first six fillers and 1,249 for the other two.
    count = count > 0 ? count - 1 : 0;
    std::vector<std::unique_ptr<testkit::Child>> fillers;
    for (int i = 0; i < kFillProcesses; ++i) {
        const int share = count / kFillProcesses + (i < count % kFillProcesses ? 1 : 0);
        fillers.push_back(std::make_unique<testkit::Child>(
            [&user, share, remove](std::string&) {
                AddTasksHere(user, share, remove);
                return 0;
            },
            std::chrono::minutes(30)));
    }
    bool filled = true;
    // Goes on waiting after a failure, so that the failure is thrown only when every filler has
    // been waited for.
    for (const auto& filler : fillers) {
        const testkit::ChildResult result = filler->Wait();
        if (result.exitCode != 0) {
            std::fprintf(stderr, "bench_compare: a filler failed: %s\n", result.output.c_str());
            filled = false;
        }
    }
    // Cleared before the throw below, so a failed filler does not leave this root set for
    // processes started later.
    unsetenv("ZUVO_TASK_ROOT");
    for (const auto& entry : kKeepEverything) {
        unsetenv(entry.first.c_str());
    }
    if (!filled) {
        throw std::runtime_error("cannot fill the store of " + user);
    }
}

}  // namespace

void AddFinishedTasks(const std::string& root, const std::string& user, int count) {
    FillInChildren(root, user, count, false);
}

void AgeStore(const std::string& root, const std::string& user, int count) {
    FillInChildren(root, user, count, true);
}

}  // namespace bench
