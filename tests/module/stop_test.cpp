// The "stop" method against seeded tasks of the fake store.
#include "module_harness.h"

#include <cstring>

namespace {

using harness::Call;
using harness::LogLines;
using harness::ModuleTest;
using harness::Params;

// Seeds a task, calls "stop" and checks which process was signalled and whether the record is
// gone. The normal path waits for the worker's pid, signals the worker and then removes the
// record; a finished task skips the signal. Most cases differ in how the signal fails and in what
// the record says about the worker. The removal is expected even when the answer is an error, so a
// failed stop leaves no task behind.
class StopTest : public ModuleTest {
protected:
    // Without data there is no pid to signal, as in the time between a task's creation and the
    // storing of its pid.
    void Seed(bool withData, bool finished) {
        Json::Value properties(Json::objectValue);
        if (withData) {
            properties["data"]["taskid"] = "t1";
            properties["data"]["pid"] = 4321;
        }
        fakes::SeedTask("t1", "alice", properties, finished);
    }
};

// The pid is stored only after the fork, so a stop can arrive before it and has to wait for that
// key first. The kill must come before the removal, because the record is what names the process.
TEST_F(StopTest, RunningTaskIsKilledAndRemoved) {
    Seed(true, false);
    const harness::Answer answer = Call("stop", Params("taskid", "t1"));
    EXPECT_EQ(answer.code, 0);
    EXPECT_TRUE(answer.data.isNull());
    const std::vector<std::string> events = fakes::RecordedEvents();
    const auto wait = std::find(events.begin(), events.end(), "wait.key t1 data pid 60");
    const auto kill = std::find(events.begin(), events.end(), "kill 4321");
    const auto remove = std::find(events.begin(), events.end(), "task.remove t1");
    ASSERT_NE(wait, events.end());
    ASSERT_NE(kill, events.end());
    ASSERT_NE(remove, events.end());
    EXPECT_LT(wait, kill);
    EXPECT_LT(kill, remove);
    EXPECT_TRUE(LogLines().empty());
}

// A finished task has no worker left to end, so its stored pid must not be signalled.
TEST_F(StopTest, FinishedTaskIsRemovedWithoutKill) {
    Seed(true, true);
    EXPECT_EQ(Call("stop", Params("taskid", "t1")).code, 0);
    EXPECT_TRUE(fakes::EventsWithPrefix("kill").empty());
    EXPECT_TRUE(fakes::HasEvent("task.remove t1"));
}

// The first row lets the wait for the pid fail; the second lets it succeed, yet the record has no
// data. Both answer alike and signal nothing. In the third the signal itself is refused, which
// still counts as one recorded kill.
TEST_F(StopTest, FailuresAnswer401AndStillRemove) {
    struct Case {
        const char* name;
        std::function<void(fakes::PlatformFakes&)> arrange;
        bool withData;
        std::string log;
        bool killed;
    };
    const std::vector<Case> cases = {
        {"pid never arrives", [](fakes::PlatformFakes& p) { p.store.waitKeyResult = 0; }, false,
         "ZUVO.Tarnel.MD5.cpp Failed to get json data", false},
        {"data gone after the wait", [](fakes::PlatformFakes&) {}, false,
         "ZUVO.Tarnel.MD5.cpp Failed to get json data", false},
        {"kill fails",
         [](fakes::PlatformFakes& p) {
             p.support.killResult = 0;
             // The expected text is built from the same errno value, so it follows the wording and
             // number of the platform the test runs on.
             p.support.killErrno = EPERM;
         },
         true,
         std::string("ZUVO.Tarnel.MD5.cpp Failed to kill delete process, reason=") +
             std::strerror(EPERM) + "(" + std::to_string(EPERM) + ")",
         true},
    };
    for (const Case& c : cases) {
        fakes::ResetPlatformFakes();
        Seed(c.withData, false);
        c.arrange(platform());
        const harness::Answer answer = Call("stop", Params("taskid", "t1"));
        EXPECT_EQ(answer.code, 401) << c.name;
        EXPECT_TRUE(answer.data.isNull()) << c.name;
        EXPECT_EQ(LogLines(), std::vector<std::string>{c.log}) << c.name;
        EXPECT_EQ(fakes::EventsWithPrefix("kill").size(), c.killed ? 1u : 0u) << c.name;
        EXPECT_TRUE(fakes::HasEvent("task.remove t1")) << c.name;
    }
}

// This record has no start time, so a vanished process alone proves nothing. Only "no such
// process" together with a task that has finished by then is a success. A refused signal stays a
// failure even if the task has finished.
TEST_F(StopTest, WorkerThatEndedAfterTheFinishedTestIsNoFailure) {
    struct Case {
        const char* name;
        int killErrno;
        bool finishedByThen;
        int code;
    };
    const std::vector<Case> cases = {
        {"finished meanwhile", ESRCH, true, 0},
        {"gone unfinished", ESRCH, false, 401},
        {"refused although finished", EPERM, true, 401},
    };
    for (const Case& c : cases) {
        fakes::ResetPlatformFakes();
        Seed(true, false);
        platform().support.killResult = 0;
        platform().support.killErrno = c.killErrno;
        // The first value answers the test before the kill, where false leads to the signal; the
        // second answers the test made after the signal has failed.
        platform().store.finishedSequence = {false, c.finishedByThen};
        const harness::Answer answer = Call("stop", Params("taskid", "t1"));
        EXPECT_EQ(answer.code, c.code) << c.name;
        EXPECT_EQ(LogLines().size(), c.code == 0 ? 0u : 1u) << c.name;
        EXPECT_TRUE(fakes::HasEvent("task.remove t1")) << c.name;
    }
}

// With the worker's start time, only the process that started then is signalled: a pid of a
// worker that died unfinished may name another process of the user by now.
TEST_F(StopTest, WorkerKnownByItsStartTime) {
    struct Case {
        const char* name;
        unsigned long long recordedStart;
        int killResult;
        int killErrno;
        const char* event;
        int code;
    };
    // The fake process started at 8800. A record with 7700 therefore names an earlier holder of
    // the pid: the process is spared, and the stop still succeeds. With a known start time, a
    // worker that is gone is a success even though the task never finished, unlike in the test
    // above.
    const std::vector<Case> cases = {
        {"its worker", 8800, 1, 0, "kill 4321 started 8800", 0},
        {"another process now", 7700, 1, 0, "spared 4321 7700", 0},
        {"gone", 8800, 0, ESRCH, "kill 4321 started 8800", 0},
        {"refused", 8800, 0, EPERM, "kill 4321 started 8800", 401},
    };
    for (const Case& c : cases) {
        fakes::ResetPlatformFakes();
        Json::Value properties(Json::objectValue);
        properties["data"]["taskid"] = "t1";
        properties["data"]["pid"] = 4321;
        // The cast selects one constructor. Where the library's 64-bit type is unsigned long, a
        // plain unsigned long long would be ambiguous.
        properties["worker"]["start"] = Json::UInt64(c.recordedStart);
        fakes::SeedTask("t1", "alice", properties, false);
        platform().support.killResult = c.killResult;
        platform().support.killErrno = c.killErrno;
        const harness::Answer answer = Call("stop", Params("taskid", "t1"));
        EXPECT_EQ(answer.code, c.code) << c.name;
        EXPECT_TRUE(answer.data.isNull()) << c.name;
        EXPECT_TRUE(fakes::HasEvent(c.event)) << c.name;
        // The first letter separates "kill" from "spared", so the row with another process
        // requires that no signal was recorded.
        EXPECT_EQ(fakes::EventsWithPrefix("kill").size(), c.event[0] == 'k' ? 1u : 0u) << c.name;
        EXPECT_EQ(LogLines().size(), c.code == 0 ? 0u : 1u) << c.name;
        EXPECT_TRUE(fakes::HasEvent("task.remove t1")) << c.name;
    }
}

// Two stops at once (a double click, two tabs): the one that waits for the pid while the other
// removes the task has nothing left to stop, and that is no failure.
TEST_F(StopTest, ATaskRemovedByAnotherStopWhileThisOneWaitsIsStopped) {
    Seed(false, false);
    platform().store.waitKeyResult = 0;
    // The hook removes the task during the wait, which then reports failure. The difference from
    // the row where the pid never arrives is that the record is gone, and that turns the 401 into
    // a success.
    platform().store.duringWaitKey = [] { fakes::Platform().store.tasks.erase("t1"); };
    const harness::Answer answer = Call("stop", Params("taskid", "t1"));
    EXPECT_EQ(answer.code, 0);
    EXPECT_TRUE(answer.data.isNull());
    EXPECT_TRUE(fakes::EventsWithPrefix("kill").empty());
    EXPECT_TRUE(LogLines().empty());
}

// Stopping what does not exist has already reached its goal. The empty id is looked up like any
// other, so it succeeds here, while a missing parameter does not.
TEST_F(StopTest, NoSuchTaskIsSuccessWithNothingDone) {
    for (const char* id : {"nope", ""}) {
        fakes::ResetPlatformFakes();
        const harness::Answer answer = Call("stop", Params("taskid", id));
        EXPECT_EQ(answer.code, 0) << id;
        EXPECT_TRUE(answer.data.isNull()) << id;
        EXPECT_TRUE(LogLines().empty()) << id;
        // The dot matters: it leaves out the "taskmgr" lookup, which is expected on the next line.
        EXPECT_TRUE(fakes::EventsWithPrefix("task.").empty()) << id;
        EXPECT_TRUE(fakes::HasEvent(std::string("taskmgr.getTask alice ") + id + " none")) << id;
    }
}

// A missing id is a bad request, not an unknown task, and is refused before the store is opened.
TEST_F(StopTest, MissingTaskidAnswers101WithoutTaskDirectory) {
    const harness::Answer answer = Call("stop");
    EXPECT_EQ(answer.code, 101);
    EXPECT_TRUE(fakes::EventsWithPrefix("taskmgr").empty());
    EXPECT_TRUE(fakes::EventsWithPrefix("task.remove").empty());
}

}  // namespace
