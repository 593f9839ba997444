// The "status" method against seeded tasks of the fake store.
#include "module_harness.h"

#include <json/reader.h>

#include <functional>
#include <sstream>

namespace {

using harness::Call;
using harness::LogLines;
using harness::ModuleTest;
using harness::Params;

// Seeds a task record in the fake store, asks for its status and compares the answer as compact
// JSON text. Parse turns the JSON literals of the case tables into the stored properties. The
// fakes decide what the method sees next: the finished flag, the data of a second read and the
// state of the tool process. Recorded events then show what was consulted, released or cleaned up.
// Each table case resets the fakes before it seeds, because a reset drops both tasks and events.
Json::Value Parse(const std::string& text) {
    Json::Value value;
    std::istringstream(text) >> value;
    return value;
}

class StatusTest : public ModuleTest {
protected:
    // An empty text leaves the "data" property out altogether, which is how a record without data
    // is made.
    void Seed(const std::string& data, bool finished) {
        Json::Value properties(Json::objectValue);
        if (!data.empty()) {
            properties["data"] = Parse(data);
        }
        fakes::SeedTask("t1", "alice", properties, finished);
    }
};

// The errors decide first: a record that has them is answered as finished even while the task's
// flag is false, and its digest is left out. Without errors the flag decides, and a finished task
// without a digest gets an empty one. A pid that is missing or stored as text reaches the cleanup
// as -1.
TEST_F(StatusTest, AnswersFromTheRecord) {
    struct Case {
        const char* name;
        const char* data;
        bool finished;
        const char* answer;
        const char* cleanup;
        bool resultRead;  // the answer carried the result
    };
    const std::vector<Case> cases = {
        {"running", R"({"taskid":"t1","pid":7})", false, R"({"finished":false})",
         "cleanup t1 7 false", false},
        {"finished with digest", R"({"taskid":"t1","pid":7,"md5":"abc"})", true,
         R"({"finished":true,"md5":"abc"})", "cleanup t1 7 false", true},
        {"finished without digest", R"({"taskid":"t1","pid":7})", true,
         R"({"finished":true,"md5":""})", "cleanup t1 7 false", true},
        {"errors before finish", R"({"taskid":"t1","pid":7,"errors":[{"code":401,"path":"/r"}]})",
         false, R"({"errors":[{"code":401,"path":"/r"}],"finished":true})", "cleanup t1 7 false",
         true},
        {"errors and digest", R"({"pid":7,"md5":"abc","errors":[]})", true,
         R"({"errors":[],"finished":true})", "cleanup t1 7 false", true},
        {"no pid", R"({"taskid":"t1"})", false, R"({"finished":false})", "cleanup t1 -1 false",
         false},
        {"pid not a number", R"({"taskid":"t1","pid":"7"})", false, R"({"finished":false})",
         "cleanup t1 -1 false", false},
    };
    for (const Case& c : cases) {
        fakes::ResetPlatformFakes();
        Seed(c.data, c.finished);
        const harness::Answer answer = Call("status", Params("taskid", "t1"));
        EXPECT_EQ(answer.code, 0) << c.name;
        EXPECT_EQ(fakes::CompactJson(answer.data), c.answer) << c.name;
        // Comparing the whole list requires exactly one cleanup for each status call, with the pid
        // taken from the record.
        EXPECT_EQ(fakes::EventsWithPrefix("cleanup"), std::vector<std::string>{c.cleanup})
            << c.name;
        // Answering a result does not consume it: the record stays, and only its mark changes.
        EXPECT_TRUE(fakes::EventsWithPrefix("task.remove").empty()) << c.name;
        // The check works both ways: an answer that still says unfinished must not mark the result
        // as read.
        EXPECT_EQ(fakes::HasEvent("task.markResultRead t1"), c.resultRead) << c.name;
        // The request's handle is released in every case, whatever the answer was.
        EXPECT_TRUE(fakes::HasEvent("task.delete t1")) << c.name;
        EXPECT_TRUE(LogLines().empty()) << c.name;
    }
}

// The answer mentions the queue only for a stored boolean true on an unfinished task. False, an
// absent property and the text "yes" all give the plain running answer, and a finished task
// ignores a mark that was left behind.
TEST_F(StatusTest, QueuedOnlyWhileTheWorkerWaitsForItsTurn) {
    struct Case {
        const char* name;
        Json::Value queued;
        bool finished;
        const char* answer;
    };
    const std::vector<Case> cases = {
        {"waiting", true, false, R"({"finished":false,"queued":true})"},
        {"got its turn", false, false, R"({"finished":false})"},
        {"never had to wait", Json::Value(), false, R"({"finished":false})"},
        {"finished with the mark left by a killed update", true, true,
         R"({"finished":true,"md5":"abc"})"},
        {"a mark of another shape", "yes", false, R"({"finished":false})"},
    };
    for (const Case& c : cases) {
        fakes::ResetPlatformFakes();
        Json::Value properties(Json::objectValue);
        properties["data"] = Parse(R"({"taskid":"t1","pid":7,"md5":"abc"})");
        // Null in the table means that the property is absent, so it is not stored as a JSON null.
        if (!c.queued.isNull()) {
            properties["queued"] = c.queued;
        }
        fakes::SeedTask("t1", "alice", properties, c.finished);
        const harness::Answer answer = Call("status", Params("taskid", "t1"));
        EXPECT_EQ(answer.code, 0) << c.name;
        EXPECT_EQ(fakes::CompactJson(answer.data), c.answer) << c.name;
        EXPECT_EQ(fakes::EventsWithPrefix("cleanup"),
                  std::vector<std::string>{"cleanup t1 7 false"})
            << c.name;
    }
}

// Progress is the tool's read offset against the size recorded for its input. The total is never
// below the offset: 1500 bytes read of a recorded 1000 are answered as 1500 of 1500. The offset
// counts only if the process still matches the record, so the last rows each change one trait:
// presence, state, parent, group or the inode of its input.
TEST_F(StatusTest, ProgressOnlyWhileTheToolReadsARegularFile) {
    // This is the record that the fake process matches by default. A row that expects no progress
    // therefore fails to match only through what it changes itself.
    const Json::Value tool = Parse(R"({"pid":5151,"device":8,"inode":77,"size":1000})");
    struct Case {
        const char* name;
        Json::Value tool;
        Json::Value queued;
        bool finished;
        std::function<void(fakes::ProcFake&)> arrange;
        const char* answer;
    };
    // The offset is captured by value because the returned function is stored in the table and
    // runs long after this call has ended.
    const auto reading = [](long long offset) {
        return [offset](fakes::ProcFake& p) { p.toolOffset = offset; };
    };
    const std::vector<Case> cases = {
        {"reading", tool, Json::Value(), false, reading(400),
         R"({"finished":false,"progress":{"done":400,"total":1000}})"},
        {"read to the end", tool, false, false, reading(1000),
         R"({"finished":false,"progress":{"done":1000,"total":1000}})"},
        {"read past a size that grew", tool, Json::Value(), false, reading(1500),
         R"({"finished":false,"progress":{"done":1500,"total":1500}})"},
        {"not started or a FIFO", Json::Value(), Json::Value(), false, reading(400),
         R"({"finished":false})"},
        {"queued", tool, true, false, reading(400), R"({"finished":false,"queued":true})"},
        {"finished", tool, Json::Value(), true, reading(400), R"({"finished":true,"md5":"abc"})"},
        {"the tool has ended", tool, Json::Value(), false,
         [](fakes::ProcFake& p) { p.toolShown = false; }, R"({"finished":false})"},
        {"the tool is a zombie", tool, Json::Value(), false,
         [](fakes::ProcFake& p) { p.toolState = 'Z'; }, R"({"finished":false})"},
        {"the pid is another parent's", tool, Json::Value(), false,
         [](fakes::ProcFake& p) { p.toolParent = 1; }, R"({"finished":false})"},
        {"the pid is of another group", tool, Json::Value(), false,
         [](fakes::ProcFake& p) { p.toolGroup = 5151; }, R"({"finished":false})"},
        {"the tool reads another file", tool, Json::Value(), false,
         [](fakes::ProcFake& p) { p.toolInputInode = 78; }, R"({"finished":false})"},
    };
    for (const Case& c : cases) {
        fakes::ResetPlatformFakes();
        Json::Value properties(Json::objectValue);
        properties["data"] = Parse(R"({"taskid":"t1","pid":7,"md5":"abc"})");
        if (!c.tool.isNull()) {
            properties["tool"] = c.tool;
        }
        // False is stored as a property here, unlike null, and still allows progress: the worker
        // has had its turn.
        if (!c.queued.isNull()) {
            properties["queued"] = c.queued;
        }
        fakes::SeedTask("t1", "alice", properties, c.finished);
        c.arrange(platform().proc);
        const harness::Answer answer = Call("status", Params("taskid", "t1"));
        EXPECT_EQ(answer.code, 0) << c.name;
        EXPECT_EQ(fakes::CompactJson(answer.data), c.answer) << c.name;
        // The process is looked up only for an unfinished, unqueued task with a tool record. A
        // JSON null or false differs from true, so both count as not queued.
        const bool asked = !c.tool.isNull() && !c.finished && c.queued != true;
        // The rows with an ended, zombie or foreign process still expect the one lookup, since the
        // mismatch can only be seen after it.
        EXPECT_EQ(fakes::EventsWithPrefix("proc."),
                  asked ? std::vector<std::string>{"proc.open 5151"} : std::vector<std::string>{})
            << c.name;
    }
}

// A malformed tool record must be refused before its pid is used, so no process lookup may be
// recorded. The answer stays a normal running one, because missing progress is no error.
TEST_F(StatusTest, ProgressIsLeftOutForAToolRecordThatCannotBeTrusted) {
    // Each row spoils one thing in an otherwise usable record: a pid given as text, a missing
    // inode, a size below zero, a device number with a fraction, or an array in place of the
    // object.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"a tool pid of another type", R"({"pid":"5151","device":8,"inode":77,"size":1000})"},
        {"no inode", R"({"pid":5151,"device":8,"size":1000})"},
        {"a negative size", R"({"pid":5151,"device":8,"inode":77,"size":-1})"},
        {"a device of another type", R"({"pid":5151,"device":8.5,"inode":77,"size":1000})"},
        {"not an object", R"([5151,8,77,1000])"},
    };
    for (const auto& [name, tool] : cases) {
        fakes::ResetPlatformFakes();
        Json::Value properties(Json::objectValue);
        properties["data"] = Parse(R"({"taskid":"t1","pid":7})");
        properties["tool"] = Parse(tool);
        fakes::SeedTask("t1", "alice", properties, false);
        EXPECT_EQ(fakes::CompactJson(Call("status", Params("taskid", "t1")).data),
                  R"({"finished":false})")
            << name;
        EXPECT_TRUE(fakes::EventsWithPrefix("proc.").empty()) << name;
    }
    // Here the tool record is well formed, but the task's data has no worker pid. Without it the
    // tool's parentage can't be checked, so progress is left out and no process is opened.
    fakes::ResetPlatformFakes();
    Seed(R"({"taskid":"t1"})", false);
    fakes::Platform().store.tasks["t1"].properties["tool"] =
        Parse(R"({"pid":5151,"device":8,"inode":77,"size":1000})");
    EXPECT_EQ(fakes::CompactJson(Call("status", Params("taskid", "t1")).data),
              R"({"finished":false})")
        << "no worker pid to check the tool against";
    EXPECT_TRUE(fakes::EventsWithPrefix("proc.").empty());
}

// Recorded errors already settle that the task is over, so the finished test is skipped. The
// seeded flag is false to show that it isn't needed.
TEST_F(StatusTest, ErrorsAreAnsweredWithoutAskingWhetherFinished) {
    Seed(R"({"pid":7,"errors":[]})", false);
    Call("status", Params("taskid", "t1"));
    EXPECT_TRUE(fakes::EventsWithPrefix("task.isFinished").empty());
}

// The first read finds neither digest nor errors, then the finished test says yes. The result must
// come from a read made after that test; the first copy would give an empty digest for a task that
// has one.
TEST_F(StatusTest, FinishedAnswerCarriesTheResultMergedAfterTheFirstRead) {
    Seed(R"({"taskid":"t1","pid":7})", false);
    platform().store.finishedSequence = {true};
    platform().store.dataAfterReload = Parse(R"({"taskid":"t1","pid":7,"md5":"abc"})");
    EXPECT_EQ(fakes::CompactJson(Call("status", Params("taskid", "t1")).data),
              R"({"finished":true,"md5":"abc"})");

    // The same order with errors: they appear only in the second read, so they have to be looked
    // for again after it and must still displace the digest.
    fakes::ResetPlatformFakes();
    Seed(R"({"taskid":"t1","pid":7})", false);
    platform().store.finishedSequence = {true};
    platform().store.dataAfterReload = Parse(R"({"taskid":"t1","pid":7,"errors":[{"code":401}]})");
    EXPECT_EQ(fakes::CompactJson(Call("status", Params("taskid", "t1")).data),
              R"({"errors":[{"code":401}],"finished":true})");
}

// The worker finishes and a stop removes the task between the status's finished test and its
// second read: there is no result to answer, and an empty digest is none.
TEST_F(StatusTest, TaskRemovedAfterItsFinishedTestIsNoSuchTaskNotAnEmptyDigest) {
    Seed(R"({"taskid":"t1","pid":7})", false);
    platform().store.finishedSequence = {true};
    // The hook runs inside the finished test, so the record disappears after the first read has
    // succeeded and before the second one.
    platform().store.duringIsFinished = [] { fakes::Platform().store.tasks.erase("t1"); };
    const harness::Answer answer = Call("status", Params("taskid", "t1"));
    EXPECT_EQ(answer.code, 599) << fakes::CompactJson(answer.data);
    EXPECT_TRUE(answer.data.isNull()) << fakes::CompactJson(answer.data);
}

// The cleanup runs on failures too. Without a task it is given "none" and -1; with a task that has
// no data it gets the id and still -1. An absent taskid answers 101 and logs nothing, while an
// empty one is an ordinary lookup that finds no task and answers 599.
TEST_F(StatusTest, Failures) {
    struct Case {
        const char* name;
        Json::Value params;
        bool seedWithoutData;
        int code;
        std::vector<std::string> logs;
        const char* cleanup;
    };
    const std::vector<Case> cases = {
        {"no taskid", Json::Value(Json::objectValue), false, 101, {}, "cleanup none -1 false"},
        {"unknown id",
         Params("taskid", "nope"),
         false,
         599,
         {"ZUVO.Tarnel.MD5.cpp No such task."},
         "cleanup none -1 false"},
        {"empty id",
         Params("taskid", ""),
         false,
         599,
         {"ZUVO.Tarnel.MD5.cpp No such task."},
         "cleanup none -1 false"},
        {"no data",
         Params("taskid", "t1"),
         true,
         401,
         {"ZUVO.Tarnel.MD5.cpp Failed to get json data"},
         "cleanup t1 -1 false"},
    };
    for (const Case& c : cases) {
        fakes::ResetPlatformFakes();
        if (c.seedWithoutData) {
            Seed("", false);
        }
        const harness::Answer answer = Call("status", c.params);
        EXPECT_EQ(answer.code, c.code) << c.name;
        EXPECT_TRUE(answer.data.isNull()) << c.name;
        EXPECT_EQ(LogLines(), c.logs) << c.name;
        EXPECT_EQ(fakes::EventsWithPrefix("cleanup"), std::vector<std::string>{c.cleanup})
            << c.name;
    }
    // The events are those of the last case. They show that the lookup did find t1, so its 401
    // comes from the missing data and not from an unknown id.
    EXPECT_TRUE(fakes::HasEvent("taskmgr.getTask alice t1 found"));
}

// The parameter is checked before the task store is touched, so asking without an id leaves
// nothing behind.
TEST_F(StatusTest, MissingTaskidCreatesNoTaskDirectory) {
    Call("status");
    EXPECT_TRUE(fakes::EventsWithPrefix("taskmgr").empty());
}

TEST_F(StatusTest, EmptyTaskidIsLookedUp) {
    Call("status", Params("taskid", ""));
    // The two spaces enclose the empty id, which was passed on as it stands.
    EXPECT_TRUE(fakes::HasEvent("taskmgr.getTask alice  none"));
}

}  // namespace
