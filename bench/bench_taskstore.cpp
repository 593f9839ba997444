// Figures of the task store: record writes and reads, and how soon a wait
// notices a write made by another thread.
#include "krt_task.h"
#include "scratch_dir.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A private store root for the run; the user is whoever runs the benchmark.
struct BenchStore {
    BenchStore() : user(getpwuid(geteuid())->pw_name) {
        chmod(scratch.Root().c_str(), 01777);
        setenv("ZUVO_TASK_ROOT", scratch.Root().c_str(), 1);
    }
    ScratchDir scratch;
    std::string user;
};

BenchStore& Store() {
    static BenchStore store;
    return store;
}

Json::Value SampleData() {
    Json::Value data(Json::objectValue);
    data["taskid"] = "0123456789abcdef0123456789abcdef";
    data["pid"] = 12345;
    return data;
}

void BM_CreateWriteRemove(benchmark::State& state) {
    const Json::Value data = SampleData();
    for (auto _ : state) {
        KRT::Task task(Store().user.c_str(), nullptr);
        task.setProperty("data", data);
        task.remove();
    }
}
BENCHMARK(BM_CreateWriteRemove);

void BM_LookupAndRead(benchmark::State& state) {
    KRT::Task task(Store().user.c_str(), nullptr);
    task.setProperty("data", SampleData());
    const std::string id = task.getTaskId();
    for (auto _ : state) {
        KRT::TaskMgr manager(Store().user.c_str());
        std::unique_ptr<KRT::Task> found(manager.getTask(id));
        benchmark::DoNotOptimize(found->getProperty("data"));
        benchmark::DoNotOptimize(found->isFinished());
    }
    task.remove();
}
BENCHMARK(BM_LookupAndRead);

void BM_WorkerUpdate(benchmark::State& state) {
    KRT::Task task(Store().user.c_str(), nullptr);
    task.setProperty("data", SampleData());
    for (auto _ : state) {
        task.reload();
        Json::Value data = task.getProperty("data");
        task.beginUpdate();
        data["md5"] = "d41d8cd98f00b204e9800998ecf8427e";
        task.setProperty("data", data);
        task.finish(false);
    }
    task.remove();
}
BENCHMARK(BM_WorkerUpdate);

// From the start of another thread's write to the wait's return.
void BM_WriteUntilWaitReturns(benchmark::State& state) {
    for (auto _ : state) {
        KRT::Task task(Store().user.c_str(), nullptr);
        std::chrono::steady_clock::time_point written;
        std::thread writer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            KRT::TaskMgr manager(Store().user.c_str());
            std::unique_ptr<KRT::Task> other(manager.getTask(task.getTaskId()));
            written = std::chrono::steady_clock::now();
            other->setProperty("data", SampleData());
        });
        WaitForTaskDataReady(&task, "data", 60);
        const auto noticed = std::chrono::steady_clock::now();
        writer.join();
        state.SetIterationTime(std::chrono::duration<double>(noticed - written).count());
        task.remove();
    }
}
BENCHMARK(BM_WriteUntilWaitReturns)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A fresh store root of its own holding that many finished tasks of the user, their results
// unread or read.
class FilledStore {
public:
    explicit FilledStore(int finishedTasks, bool read = false)
        : previousRoot_(Store().scratch.Root()) {
        chmod(scratch_.Root().c_str(), 01777);
        setenv("ZUVO_TASK_ROOT", scratch_.Root().c_str(), 1);
        for (int i = 0; i < finishedTasks; ++i) {
            KRT::Task task(Store().user.c_str(), nullptr);
            task.setProperty("data", SampleData());
            task.finish(false);
            if (read) {
                task.markResultRead();
            }
            ids_.push_back(task.getTaskId());
        }
    }
    ~FilledStore() { setenv("ZUVO_TASK_ROOT", previousRoot_.c_str(), 1); }
    const std::string& anyId() const { return ids_.front(); }
    // Moves the folder's stamp back, as if nothing had changed in it for a while.
    void settle() const {
        const std::string folder = scratch_.Root() + "/zuvo-tasks-" + Store().user;
        const timespec past[2] = {{time(nullptr) - 10, 0}, {time(nullptr) - 10, 0}};
        utimensat(AT_FDCWD, folder.c_str(), past, 0);
    }

private:
    std::string previousRoot_;
    ScratchDir scratch_;
    std::vector<std::string> ids_;
};

// The clean-up that ends every status request, in stores of several sizes:
// a small one is swept whole each time, a large one mostly judges the asked task alone.
void BM_StatusCleanUp(benchmark::State& state) {
    FilledStore store(static_cast<int>(state.range(0)));
    KRT::Task task(Store().user.c_str(), store.anyId().c_str());
    for (auto _ : state) {
        benchmark::DoNotOptimize(VlbLibRemoveFinishedTask(&task, -1, false));
    }
}
BENCHMARK(BM_StatusCleanUp)->Arg(1)->Arg(8)->Arg(31)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The store's part of a poll of a result already answered, as the module's status makes it: the
// lookup, the finished mark, the read mark and the clean-up of a store of one; with 1, of a store
// that nothing changed for a while (the clean-up then finds its last sweep's mark still good).
void BM_StatusOfAnAnsweredResult(benchmark::State& state) {
    FilledStore store(1, true);
    if (state.range(0) == 1) {
        store.settle();
        VlbLibRemoveFinishedTask(nullptr, -1, false);
        store.settle();
    }
    for (auto _ : state) {
        KRT::TaskMgr manager(Store().user.c_str());
        std::unique_ptr<KRT::Task> found(manager.getTask(store.anyId()));
        benchmark::DoNotOptimize(found->getProperty("data"));
        benchmark::DoNotOptimize(found->isFinished());
        found->markResultRead();
        benchmark::DoNotOptimize(VlbLibRemoveFinishedTask(found.get(), -1, false));
    }
}
BENCHMARK(BM_StatusOfAnAnsweredResult)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A start's create in a store at its cap: that many finished tasks, the cap the same, and
// one running task, so every create finds more records than the cap but none to remove.
void BM_CreateAtTheCap(benchmark::State& state) {
    FilledStore store(static_cast<int>(state.range(0)));
    setenv("ZUVO_TASK_CAP", std::to_string(state.range(0)).c_str(), 1);
    KRT::Task running(Store().user.c_str(), nullptr);
    for (auto _ : state) {
        KRT::Task task(Store().user.c_str(), nullptr);
        task.remove();
    }
    running.remove();
    unsetenv("ZUVO_TASK_CAP");
}
// Filling the store is the slow part: one fixed run per size, not the library's trial runs.
BENCHMARK(BM_CreateAtTheCap)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

// A start at the cap of a user whose page reads every result: each create follows a finish
// that took the finished tasks past the cap.
void BM_CreateAfterAFinishAtTheCap(benchmark::State& state) {
    FilledStore store(static_cast<int>(state.range(0)), true);
    setenv("ZUVO_TASK_CAP", std::to_string(state.range(0)).c_str(), 1);
    for (auto _ : state) {
        KRT::Task task(Store().user.c_str(), nullptr);
        task.finish(false);
        task.markResultRead();
    }
    unsetenv("ZUVO_TASK_CAP");
}
BENCHMARK(BM_CreateAfterAFinishAtTheCap)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
