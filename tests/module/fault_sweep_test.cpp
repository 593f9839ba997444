// A fault at every platform call in turn, N = 1, 2, ... until a run meets none: whatever
// call throws, the request sends no answer, deletes every task object and restores the
// umask last, and a worker ends with status 2.
#include "module_harness.h"

#include <functional>

namespace {

using harness::Call;
using harness::ModuleTest;
using harness::Params;

// The arrange step runs again before every single run, after the reset, so each fault number meets
// the same starting state.
struct Scenario {
    const char* name;
    const char* method;
    Json::Value params;
    std::function<void()> arrange;
};

int Count(const std::string& prefix) {
    return static_cast<int>(fakes::EventsWithPrefix(prefix).size());
}

// The fault event is recorded before the throw, so its absence means the run made fewer calls than
// the fault number asked for.
bool FaultHappened() { return !fakes::EventsWithPrefix("fault ").empty(); }

std::string Where() {
    const std::vector<std::string> faults = fakes::EventsWithPrefix("fault ");
    return faults.empty() ? "no fault" : faults.front();
}

// Task objects made by the module (new records, handles on existing ones) and deleted by it.
void ExpectEveryTaskObjectDeleted() {
    int handles = 0;
    for (const std::string& event : fakes::EventsWithPrefix("taskmgr.getTask ")) {
        // The getTask event ends in " found" or " none", and only the first stands for a handle
        // that was created. The suffix is six characters long, hence the 6.
        handles += event.size() > 6 && event.compare(event.size() - 6, 6, " found") == 0 ? 1 : 0;
    }
    const int made = Count("task.new ") + Count("task.open ") + handles;
    EXPECT_EQ(made, Count("task.delete ")) << Where();
}

void ExpectRequestInvariants() {
    EXPECT_EQ(Count("response "), 0) << "an answer was sent after " << Where();
    const std::vector<std::string> events = fakes::RecordedEvents();
    ASSERT_FALSE(events.empty());
    // A fault may strike before the umask is changed, and then there is nothing to restore. The
    // rfind from position 0 is a test for the prefix, so the restored value itself is not checked
    // here.
    if (Count("umask.set") > 0) {
        EXPECT_EQ(events.back().rfind("umask.restore ", 0), 0u)
            << "the last event is " << events.back() << " after " << Where();
    }
    ExpectEveryTaskObjectDeleted();
}

// Builds the stored "data" of task t1: "md5" adds a digest, "errors" an empty error list, and
// other text leaves only the id and pid of a running task.
Json::Value Data(const char* extra) {
    Json::Value data(Json::objectValue);
    data["taskid"] = "t1";
    data["pid"] = 7;
    if (std::string(extra) == "md5") {
        data["md5"] = "d41d8cd98f00b204e9800998ecf8427e";
    } else if (std::string(extra) == "errors") {
        data["errors"] = Json::Value(Json::arrayValue);
    }
    return data;
}

void Seed(const char* extra, bool finished) {
    Json::Value properties(Json::objectValue);
    properties["data"] = Data(extra);
    fakes::SeedTask("t1", "alice", properties, finished);
}

Json::Value WaitParams() {
    Json::Value params = Params("taskid", "t1");
    params["wait"] = "5000";
    return params;
}

class FaultSweep : public ModuleTest {};

TEST_F(FaultSweep, EveryFailingPlatformCallLeavesARequestClean) {
    const std::vector<Scenario> scenarios = {
        {"start", "start", Params("file_path", "/share/a"), [] {}},
        {"status of a running task", "status", Params("taskid", "t1"), [] { Seed("", false); }},
        {"status of a finished task", "status", Params("taskid", "t1"), [] { Seed("md5", true); }},
        {"status of a failed task", "status", Params("taskid", "t1"), [] { Seed("errors", true); }},
        {"status that waits for a running task", "status", WaitParams(),
         [] {
             Seed("", false);
             // Stands in for the worker finishing during the wait, so that the sweep also reaches
             // the calls the request makes after a wait that succeeded.
             fakes::Platform().store.duringWaitFinished = [] {
                 fakes::Platform().store.tasks["t1"].properties["data"] = Data("md5");
                 fakes::Platform().store.tasks["t1"].finished = true;
             };
         }},
        {"stop of a running task", "stop", Params("taskid", "t1"), [] { Seed("", false); }},
        {"stop of a worker known by its start time", "stop", Params("taskid", "t1"),
         [] {
             Json::Value properties(Json::objectValue);
             properties["data"] = Data("");
             // Equals the default processStart of the support fake, so the recorded start time
             // agrees with the one reported for the pid.
             properties["worker"]["start"] = 8800;
             fakes::SeedTask("t1", "alice", properties, false);
         }},
        {"stop of a finished task", "stop", Params("taskid", "t1"), [] { Seed("md5", true); }},
        {"stop of no task", "stop", Params("taskid", "t2"), [] {}},
    };
    for (const Scenario& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        // If a request makes five platform calls, runs 1 to 5 each fail at a different one and run
        // 6 meets no fault, which ends the loop. That last run must also finish without an
        // exception.
        for (int n = 1;; ++n) {
            fakes::ResetPlatformFakes();
            scenario.arrange();
            // Has to follow the reset, which would put the fault number back to 0.
            platform().faultAtCall = n;
            bool threw = false;
            try {
                Call(scenario.method, scenario.params);
            } catch (const std::exception&) {
                threw = true;
            }
            if (!FaultHappened()) {
                EXPECT_FALSE(threw);
                EXPECT_GT(n, 1) << "the request made no platform call";
                break;
            }
            EXPECT_TRUE(threw) << Where() << " was swallowed";
            ExpectRequestInvariants();
        }
    }
}

TEST_F(FaultSweep, EveryFailingPlatformCallInTheWorkerEndsItWithStatusTwo) {
    for (int n = 1;; ++n) {
        fakes::ResetPlatformFakes();
        // A fork result of 0 sends the module down the worker's path. That path ends its process,
        // which is why the request is served in a real child.
        platform().core.forkResult = 0;
        platform().core.toolOutput = "MD5(stdin)= d41d8cd98f00b204e9800998ecf8427e\n";
        Json::Value data(Json::objectValue);
        data["taskid"] = "task-1";
        data["pid"] = 4242;
        // The worker finds its own id and pid here when it reloads: task-1 is the first id after a
        // reset, and 4242 is the pid a parent would see by default.
        platform().store.dataAfterReload = data;
        platform().faultAtCall = n;
        const testkit::ChildResult worker =
            harness::CallInChild("start", Params("file_path", "/share/a"));
        ASSERT_EQ(worker.signal, 0) << worker.output << " after " << Where();
        if (!FaultHappened()) {
            EXPECT_EQ(worker.exitCode, 0);
            break;
        }
        // A fault at the fork call itself throws before "fork" is recorded, so it counts as the
        // request's failure too.
        if (Count("fork") == 0) {
            // Still the request: the exception leaves the entry function, as for any request.
            EXPECT_EQ(worker.exitCode, testkit::kChildThrew) << Where();
            ExpectRequestInvariants();
            continue;
        }
        EXPECT_EQ(worker.exitCode, 2) << Where();
        // A worker ends its process on the spot instead of unwinding into the request's code, so
        // it must neither answer, restore the umask nor delete the task object. Its events are
        // readable here because the log is shared with children.
        EXPECT_EQ(Count("response "), 0) << Where();
        EXPECT_EQ(Count("umask.restore"), 0) << Where();
        EXPECT_EQ(Count("task.delete "), 0) << Where();
    }
}

}  // namespace
