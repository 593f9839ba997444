// The "start" method in the request process (the fake fork returns a pid).
#include "module_harness.h"

#include <algorithm>
#include <cstddef>

namespace {

using harness::Call;
using harness::LogLines;
using harness::ModuleTest;
using harness::Params;

// Calls "start" through the harness against faked platform services and judges it by three traces:
// the answer, the log lines and the recorded events. The success tests follow one request from the
// privilege check through the user switch, path resolution and task creation to the fork and the
// stored pid. The failure tests break one step at a time and require that the later steps leave no
// event. Fakes, store and event list are shared state, so a case has to reset first, then arrange,
// then call.
class StartTest : public ModuleTest {};

// Position of an event, past the end when it was not recorded.
std::ptrdiff_t At(const std::string& event) {
    // A missing event gets the list's size as its position. With five events that is 5, which no
    // position exceeds, so an EXPECT_LT whose left event is missing fails.
    const std::vector<std::string> events = fakes::RecordedEvents();
    return std::find(events.begin(), events.end(), event) - events.begin();
}

// The space in the path shows that it travels unsplit from the parameter to the privilege check,
// the resolution and the file lookup. 4242 is the pid the fake fork returns, and 8800 the start
// time the fake reports for it.
TEST_F(StartTest, SuccessStoresTheWorkersPidAndAnswersTheTaskId) {
    const harness::Answer answer = Call("start", Params("file_path", "/share/a b.txt"));
    EXPECT_EQ(answer.code, 0);
    EXPECT_EQ(fakes::CompactJson(answer.data), "{\"taskid\":\"task-1\"}");
    // The fatal form ends the test here when no record was made, because the next checks read that
    // record.
    ASSERT_EQ(platform().store.tasks.count("task-1"), 1u);
    // The data record stays {"taskid", "pid"}; the worker's start time is a property apart,
    // stored first, so that whoever finds the pid finds it too.
    EXPECT_EQ(fakes::CompactJson(platform().store.tasks["task-1"].properties),
              "{\"data\":{\"pid\":4242,\"taskid\":\"task-1\"},\"worker\":{\"start\":8800}}");
    // The event text includes the stored JSON in compact form, with its keys sorted, so a changed
    // value or an added key makes the event missing as well as misplaced.
    EXPECT_LT(At("process.start 4242"), At("task.setProperty task-1 worker {\"start\":8800}"));
    EXPECT_LT(At("task.setProperty task-1 worker {\"start\":8800}"),
              At("task.setProperty task-1 data {\"pid\":4242,\"taskid\":\"task-1\"}"));
    EXPECT_TRUE(fakes::HasEvent("privilege alice session-1 /share/a b.txt"));
    // The path is resolved, and the file looked for, as the session's user.
    EXPECT_LT(At("ugid session-1 alice"), At("pathinfo alice /share/a b.txt"));
    EXPECT_LT(At("pathinfo alice /share/a b.txt"), At("exists /real/share/a b.txt"));
    // The worker's copy of the slot holds the task from its first moment.
    EXPECT_LT(At("task.new alice task-1"), At("fork"));
    // The request's handle is released; the record stays for the worker.
    EXPECT_TRUE(fakes::HasEvent("task.delete task-1"));
    EXPECT_TRUE(fakes::EventsWithPrefix("task.remove").empty());
    EXPECT_TRUE(LogLines().empty());
}

// A start time of 0 means unknown. The request still succeeds, and the "worker" property is left
// out instead of being stored as 0, so a reader can tell the two situations apart by the
// property's presence.
TEST_F(StartTest, WorkerWhoseStartTimeIsUnknownHasItsDataAlone) {
    platform().support.processStart = 0;
    EXPECT_EQ(Call("start", Params("file_path", "/share/a")).code, 0);
    EXPECT_EQ(fakes::CompactJson(platform().store.tasks["task-1"].properties),
              "{\"data\":{\"pid\":4242,\"taskid\":\"task-1\"}}");
}

// The last argument is the API version. Version 2 parses the text as JSON, so the comma stays
// inside the one path. Version 1 splits the same text at the comma into two pieces and answers
// 101.
TEST_F(StartTest, Version2TakesAJsonListOfOnePath) {
    EXPECT_EQ(Call("start", Params("file_path", "[\"/share/a,b\"]"), 2).code, 0);
    EXPECT_TRUE(fakes::HasEvent("exists /real/share/a,b"));

    fakes::ResetPlatformFakes();
    EXPECT_EQ(Call("start", Params("file_path", "[\"/share/a,b\"]"), 1).code, 101);
}

// Exactly one path is required. Two paths, separators alone and an empty text share one message,
// while an absent parameter has the shorter one.
TEST_F(StartTest, ParameterFailuresAnswer101) {
    struct Case {
        const char* name;
        Json::Value params;
        const char* log;
    };
    const char* const tooMany =
        "ZUVO.Tarnel.MD5.cpp Bad parameter: Should not specify more than one file_path";
    const std::vector<Case> cases = {
        {"missing", Json::Value(Json::objectValue), "ZUVO.Tarnel.MD5.cpp Bad parameter"},
        {"two paths", Params("file_path", "/share/a,/share/b"), tooMany},
        {"no path", Params("file_path", ",,"), tooMany},
        {"empty", Params("file_path", ""), tooMany},
    };
    for (const Case& c : cases) {
        fakes::ResetPlatformFakes();
        const harness::Answer answer = Call("start", c.params);
        EXPECT_EQ(answer.code, 101) << c.name;
        EXPECT_TRUE(answer.data.isNull()) << c.name;
        EXPECT_EQ(LogLines(), std::vector<std::string>{c.log}) << c.name;
        EXPECT_TRUE(fakes::EventsWithPrefix("privilege").empty()) << c.name;
        // The prefix also matches "taskmgr" events, so a bad parameter must not even reach the
        // task store.
        EXPECT_TRUE(fakes::EventsWithPrefix("task").empty()) << c.name;
    }
}

// Each row breaks one step and names in absentPrefix an event of a later step that must not
// appear. A refused privilege, for example, must stop before the switch to the session's user, and
// a failed switch before the path is resolved. No row may reach the fork.
TEST_F(StartTest, RefusalsStopBeforeTheTaskIsMade) {
    struct Case {
        const char* name;
        std::function<void(fakes::PlatformFakes&)> arrange;
        int code;
        std::vector<std::string> logs;
        const char* absentPrefix;
    };
    const std::vector<Case> cases = {
        {"no privilege",
         [](fakes::PlatformFakes& p) { p.support.privilege = 0; },
         407,
         {"ZUVO.Tarnel.MD5.cpp No privilege to list path /share/a"},
         "ugid session"},
        {"identity switch negative",
         [](fakes::PlatformFakes& p) {
             // The second result is -1 here and 3 in the next row. Both must be refused, so a test
             // for negative values alone would not be enough.
             p.support.ugidResults = {0, -1};
         },
         401,
         {"ZUVO.Tarnel.MD5.cpp Failed to set UGID of user alice"},
         "pathinfo"},
        {"identity switch positive",
         [](fakes::PlatformFakes& p) {
             p.support.ugidResults = {0, 3};
         },
         401,
         {"ZUVO.Tarnel.MD5.cpp Failed to set UGID of user alice"},
         "pathinfo"},
        {"resolution fails",
         [](fakes::PlatformFakes& p) {
             p.support.pathResult = 0;
             // The code is answered in decimal but logged in hexadecimal: 1005 is 3 * 256 + 14 *
             // 16 + 13, hence 3ED.
             p.support.lastError = 1005;
         },
         1005,
         {"ZUVO.Tarnel.MD5.cpp Failed to get path info:/share/a, reason=[3ED]"},
         "exists"},
        // The library's code passes on unchanged, even one that reads as success.
        {"resolution fails with code 0",
         [](fakes::PlatformFakes& p) {
             p.support.pathResult = 0;
             p.support.lastError = 0;
         },
         0,
         {"ZUVO.Tarnel.MD5.cpp Failed to get path info:/share/a, reason=[0]"},
         "exists"},
        {"real path missing",
         [](fakes::PlatformFakes& p) { p.core.fileExists = 0; },
         418,
         {},
         "task"},
        {"real path does not fit",
         [](fakes::PlatformFakes& p) { p.support.realPath = "/" + std::string(4095, 'x'); },
         418,
         {},
         "exists"},
    };
    for (const Case& c : cases) {
        fakes::ResetPlatformFakes();
        // Arranging has to follow the reset, which would otherwise undo it.
        c.arrange(platform());
        const harness::Answer answer = Call("start", Params("file_path", "/share/a"));
        EXPECT_EQ(answer.code, c.code) << c.name;
        EXPECT_TRUE(answer.data.isNull()) << c.name;
        // The whole list is compared, so the rows that answer 418 with an empty list also require
        // that nothing is logged.
        EXPECT_EQ(LogLines(), c.logs) << c.name;
        EXPECT_TRUE(fakes::EventsWithPrefix(c.absentPrefix).empty()) << c.name;
        EXPECT_TRUE(fakes::EventsWithPrefix("fork").empty()) << c.name;
    }
}

TEST_F(StartTest, LongestFittingRealPathReachesTheWorkerWhole) {
    // One slash and 4094 letters make 4095 characters, which with the terminating NUL fill 4096
    // bytes. One letter more is the row above that answers 418.
    const std::string longest = "/" + std::string(4094, 'x');
    platform().support.realPath = longest;
    EXPECT_EQ(Call("start", Params("file_path", "/share/a")).code, 0);
    EXPECT_TRUE(fakes::HasEvent("exists " + longest));
}

// The record is made before the fork, so a failed fork has to take it away again. Otherwise a task
// without a worker would stay in the store.
TEST_F(StartTest, FailedForkAnswers401AndRemovesTheRecord) {
    platform().core.forkResult = -1;
    const harness::Answer answer = Call("start", Params("file_path", "/share/a"));
    EXPECT_EQ(answer.code, 401);
    EXPECT_TRUE(answer.data.isNull());
    EXPECT_EQ(LogLines(), std::vector<std::string>{"ZUVO.Tarnel.MD5.cpp Failed to fork calcMD5."});
    EXPECT_TRUE(fakes::EventsWithPrefix("task.setProperty").empty());
    EXPECT_TRUE(fakes::HasEvent("task.remove task-1"));
    EXPECT_TRUE(platform().store.tasks.empty());
}

// The worker is already running when the store refuses its pid. It has to be ended by this
// request, since without a stored pid a later stop could not find it.
TEST_F(StartTest, TaskDataThatCannotBeStoredEndsTheWorkerAndAnswers401) {
    platform().store.setPropertyResult = false;
    const harness::Answer answer = Call("start", Params("file_path", "/share/a"));
    EXPECT_EQ(answer.code, 401);
    EXPECT_TRUE(answer.data.isNull());
    EXPECT_EQ(LogLines(),
              std::vector<std::string>{"ZUVO.Tarnel.MD5.cpp Failed to store the task data"});
    const std::vector<std::string> events = fakes::RecordedEvents();
    const auto kill = std::find(events.begin(), events.end(), "kill 4242");
    const auto remove = std::find(events.begin(), events.end(), "task.remove task-1");
    // Both events must exist before their order means anything: a missing removal would sit at the
    // end and still compare as later than the kill.
    ASSERT_NE(kill, events.end());
    ASSERT_NE(remove, events.end());
    EXPECT_LT(kill, remove);
}

}  // namespace
