// "stop" of records that a start left behind unfinished or altered: it answers at once when no
// pid can come, and it signals only the task's own worker, never a process that took its pid.
#include "child_runner.h"
#include "e2e_fixture.h"
#include "proc_scan.h"
#include "task_record.h"
#include "wait_until.h"

#include <json/writer.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

const char* const kStopped = "{\"success\":true,\"data\":null}\n";
// Far below the minute that the wait for a pid allows, far above any scheduling delay.
constexpr long long kWellBeforeTheLimitMs = 20000;

class StaleRecord : public Md5EndToEnd {
protected:
    // Changes the stored record in place, as a bug or a crash of another program might.
    static void Alter(const std::string& taskId, const std::function<void(Json::Value&)>& edit) {
        Json::Value record = testkit::TaskRecord(Tree().TaskRoot(), "nobody", taskId);
        ASSERT_TRUE(record.isObject());
        edit(record);
        const std::string path =
            testkit::ShareTree::TaskFolder(Tree().TaskRoot(), "nobody") + "/" + taskId + ".json";
        std::ofstream out(path, std::ios::trunc);
        out << Json::writeString(Json::StreamWriterBuilder(), record);
        ASSERT_TRUE(out.good());
    }

    // A task on the FIFO whose worker was SIGKILLed unfinished, its record's pid now naming a
    // `setsid sleep 300` of nobody, as a pid the kernel gave out again after the pid space wrapped:
    // the task id, and the sleep's pid (the caller ends it), or -1.
    static std::string DeadWorkerTaskWithItsPidReused(const std::string& fifo, pid_t& sleeper) {
        sleeper = -1;
        Tree().MakeFifo(fifo);
        std::string taskId = Started(fifo);
        const int worker = WorkerOf(taskId);
        if (worker <= 1 || kill(-worker, SIGKILL) != 0 ||
            !testkit::WaitUntil([&] { return !testkit::GroupRuns(worker); },
                                std::chrono::seconds(30))) {
            return taskId;
        }
        // A start time counts clock ticks (10 ms): a process that took the worker's pid in life
        // comes after the pid space wrapped, never in the worker's own tick, as one forked at
        // once here could.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        sleeper = fork();
        if (sleeper == 0) {
            if (testkit::BecomeNobody() && setsid() >= 0) {
                execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
            }
            _exit(127);
        }
        const std::vector<std::string> sleep = {"sleep", "300"};
        if (sleeper < 0 ||
            !testkit::WaitUntil([&] { return testkit::ProcessArguments(sleeper) == sleep; },
                                std::chrono::seconds(30))) {
            return taskId;
        }
        Alter(taskId, [&](Json::Value& r) { r["properties"]["data"]["pid"] = sleeper; });
        return taskId;
    }

    static void EndSleeper(pid_t sleeper) {
        int status = 0;
        kill(sleeper, SIGKILL);
        waitpid(sleeper, &status, 0);
    }

    static std::string Started(const std::string& file) {
        const Answer started = Request("start", {"file_path=/files/" + file});
        std::string taskId = started.data().get("taskid", "").asString();
        EXPECT_FALSE(taskId.empty()) << started.run.out << started.run.err;
        return taskId;
    }
};

TEST_F(StaleRecord, StopOfARecordThatCanNeverGetItsPidAnswersAtOnce) {
    struct Case {
        const char* name;
        std::function<void(Json::Value&)> edit;
    };
    const std::vector<Case> cases = {
        {"finished without a pid",
         [](Json::Value& r) { r["properties"]["data"].removeMember("pid"); }},
        {"data of another shape",
         [](Json::Value& r) {
             r["properties"]["data"] = "text";
             r["finished"] = false;
         }},
        {"no data, its start long ended",
         [](Json::Value& r) {
             r["properties"].removeMember("data");
             r["finished"] = false;
         }},
    };
    Tree().MakeFile("stale.txt", "stale");
    for (const Case& c : cases) {
        const std::string taskId = Started("stale.txt");
        ASSERT_TRUE(WaitForResult(taskId).isObject()) << c.name;
        Alter(taskId, c.edit);
        const Clock::time_point start = Clock::now();
        const Answer stopped = Request("stop", {"taskid=" + taskId});
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_LT(took.count(), kWellBeforeTheLimitMs) << c.name;
        EXPECT_EQ(stopped.envelope["error"]["code"], 401) << c.name << ": " << stopped.run.out;
        EXPECT_NE(stopped.run.err.find("Failed to get json data"), std::string::npos)
            << c.name << ": " << stopped.run.err;
        EXPECT_EQ(Request("status", {"taskid=" + taskId}).envelope["error"]["code"], 599) << c.name;
    }
}

// A worker killed unfinished leaves its record; the user's own group leader that takes its pid
// later must live through a stop, which removes the record of the dead worker with success.
TEST_F(StaleRecord, StopSparesTheUsersProcessThatTookADeadWorkersPid) {
    pid_t sleeper = -1;
    const std::string taskId = DeadWorkerTaskWithItsPidReused("dead.fifo", sleeper);
    ASSERT_GT(sleeper, 0);

    EXPECT_EQ(Request("stop", {"taskid=" + taskId}).run.out, kStopped);
    // A signal sent would have ended it by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int status = 0;
    EXPECT_EQ(waitpid(sleeper, &status, WNOHANG), 0) << "the user's sleep was signalled";
    EXPECT_EQ(Request("status", {"taskid=" + taskId}).envelope["error"]["code"], 599);
    EndSleeper(sleeper);
}

// "status" knows the worker by its start time as "stop" does: a dead worker's task settles (599)
// although the user's sleep now holds its pid, rather than answering "finished": false for as
// long as the sleep lives.
TEST_F(StaleRecord, StatusOfADeadWorkersTaskSettlesThoughItsPidNowNamesAnotherProcess) {
    pid_t sleeper = -1;
    const std::string taskId = DeadWorkerTaskWithItsPidReused("dead-status.fifo", sleeper);
    ASSERT_GT(sleeper, 0);

    std::string said;
    bool settled = false;
    // The first status may still find the task unfinished; its clean-up then removes it.
    for (int poll = 0; poll < 3 && !settled; ++poll) {
        const Answer answer = Request("status", {"taskid=" + taskId});
        settled = answer.envelope["error"]["code"] == 599;
        said += answer.run.out;
    }
    EXPECT_TRUE(settled) << "status said " << said;
    EndSleeper(sleeper);
}

// A worker killed before its result (SIGKILL, the OOM killer, a finish that a full disk
// refused) never finishes its task: a status, held or not, must not answer it as running.
TEST_F(StaleRecord, StatusOfATaskWhoseWorkerDiedDoesNotAnswerRunning) {
    Tree().MakeFifo("dies.fifo");
    for (const char* wait : {"", "20000"}) {
        SCOPED_TRACE(*wait ? "held" : "plain");
        const std::string taskId = Started("dies.fifo");
        const int worker = WorkerOf(taskId);
        ASSERT_GT(worker, 1);
        ASSERT_EQ(kill(-worker, SIGKILL), 0);
        // Reaped too, so that no zombie passes for a live worker.
        ASSERT_TRUE(
            testkit::WaitUntil([&] { return kill(worker, 0) != 0; }, std::chrono::seconds(30)));
        std::vector<std::string> params = {"taskid=" + taskId};
        if (*wait) {
            params.push_back(std::string("wait=") + wait);
        }
        const Clock::time_point start = Clock::now();
        const Answer first = Request("status", params);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_NE(first.data().get("finished", Json::Value()), Json::Value(false))
            << "a dead worker's task answered as running: " << first.run.out;
        EXPECT_LT(took.count(), 10000) << "held for a result that can never come";
        const Answer second = Request("status", {"taskid=" + taskId});
        EXPECT_EQ(second.envelope["error"]["code"], 599)
            << second.run.out << " record "
            << testkit::TaskRecord(Tree().TaskRoot(), "nobody", taskId).toStyledString();
    }
}

}  // namespace
}  // namespace e2e
