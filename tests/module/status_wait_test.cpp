// "status" with "wait": the answer held until the task finishes or the wait ends.
#include "module_harness.h"

namespace {

using harness::Call;
using harness::LogLines;
using harness::ModuleTest;

// Asks for the status of an unfinished task with a "wait" and checks both how long the store was
// asked to wait and what is answered afterwards. WaitParams keeps the JSON type of the wait, so
// text and numbers can be told apart. Hooks in the fake store play the worker or another request
// while the wait runs: they finish the task or remove it. The status has to read the record after
// the wait, or it would answer from a state that is already over.
Json::Value WaitParams(const Json::Value& wait) {
    Json::Value params(Json::objectValue);
    params["taskid"] = "t1";
    params["wait"] = wait;
    return params;
}

class StatusWaitTest : public ModuleTest {
protected:
    void SeedRunning() {
        Json::Value properties(Json::objectValue);
        properties["data"]["taskid"] = "t1";
        properties["data"]["pid"] = 7;
        fakes::SeedTask("t1", "alice", properties, false);
    }
};

// Integers and text made only of digits are accepted from 0 to 30000, and text is read as decimal,
// so "007" waits 7. Zero is valid but starts no wait. Signs, spaces, units, fractions, booleans
// and 5.0 are refused. The twenty-digit number exceeds 64 bits and must be refused, not wrapped
// into the range.
TEST_F(StatusWaitTest, WaitIsAWholeNumberOfMillisecondsUpToThirtySeconds) {
    struct Case {
        Json::Value wait;
        int code;
        const char* waitEvent;  // null: no wait
    };
    const std::vector<Case> cases = {
        {"0", 0, nullptr},
        {"1", 0, "wait.finished t1 1"},
        {"30000", 0, "wait.finished t1 30000"},
        {250, 0, "wait.finished t1 250"},
        {"007", 0, "wait.finished t1 7"},
        {"30001", 101, nullptr},
        {30001, 101, nullptr},
        {"-1", 101, nullptr},
        {-1, 101, nullptr},
        {"+5", 101, nullptr},
        {" 5", 101, nullptr},
        {"5ms", 101, nullptr},
        {"1.5", 101, nullptr},
        {5.0, 101, nullptr},
        {"", 101, nullptr},
        {true, 101, nullptr},
        {"99999999999999999999", 101, nullptr},
    };
    for (const Case& c : cases) {
        // The compact JSON keeps the quotes, so a failure message tells the text "30001" from the
        // number 30001.
        const std::string name = fakes::CompactJson(c.wait);
        fakes::ResetPlatformFakes();
        SeedRunning();
        const harness::Answer answer = Call("status", WaitParams(c.wait));
        EXPECT_EQ(answer.code, c.code) << name;
        EXPECT_EQ(fakes::EventsWithPrefix("wait.finished"),
                  c.waitEvent ? std::vector<std::string>{c.waitEvent} : std::vector<std::string>{})
            << name;
        if (c.code != 0) {
            // Refused before the store is asked, as a missing taskid is.
            EXPECT_TRUE(answer.data.isNull()) << name;
            EXPECT_TRUE(fakes::EventsWithPrefix("taskmgr").empty()) << name;
        }
    }
}

// Both calls see the same queued record, because nothing is reset between them. A wait that runs
// out is no error and adds nothing to the answer.
TEST_F(StatusWaitTest, AWaitThatEndsFirstAnswersAsAStatusWithoutOne) {
    Json::Value properties(Json::objectValue);
    properties["data"]["taskid"] = "t1";
    properties["data"]["pid"] = 7;
    properties["queued"] = true;
    fakes::SeedTask("t1", "alice", properties, false);
    const harness::Answer plain = Call("status", harness::Params("taskid", "t1"));
    const harness::Answer waited = Call("status", WaitParams("20"));
    EXPECT_EQ(waited.code, plain.code);
    EXPECT_EQ(fakes::CompactJson(waited.data), fakes::CompactJson(plain.data));
    // The fixed text is needed as well: two answers that were wrong in the same way would still
    // equal each other.
    EXPECT_EQ(fakes::CompactJson(waited.data), R"({"finished":false,"queued":true})");
}

TEST_F(StatusWaitTest, ATaskThatFinishesDuringTheWaitAnswersItsResult) {
    const struct {
        const char* name;
        const char* key;
        Json::Value value;
        const char* answer;
    } cases[] = {
        {"digest", "md5", "abc", R"({"finished":true,"md5":"abc"})"},
        {"errors", "errors", Json::Value(Json::arrayValue), R"({"errors":[],"finished":true})"},
    };
    for (const auto& c : cases) {
        fakes::ResetPlatformFakes();
        SeedRunning();
        // The hook may hold the case by reference, since it runs within the call of the same loop
        // pass. It stores the result and sets the flag together, as a worker finishing during the
        // wait. The empty error array still counts as errors because the key is present.
        platform().store.duringWaitFinished = [&c] {
            fakes::StoredTask& stored = fakes::Platform().store.tasks["t1"];
            stored.properties["data"][c.key] = c.value;
            stored.finished = true;
        };
        const harness::Answer answer = Call("status", WaitParams("5000"));
        EXPECT_EQ(answer.code, 0) << c.name;
        EXPECT_EQ(fakes::CompactJson(answer.data), c.answer) << c.name;
        EXPECT_TRUE(fakes::HasEvent("task.markResultRead t1")) << c.name;
        EXPECT_TRUE(fakes::HasEvent("cleanup t1 7 false")) << c.name;
    }
}

// The task exists when the wait begins and is gone when it ends, so the answer is the same 599 as
// for an unknown id. The handle opened before the wait must still be released.
TEST_F(StatusWaitTest, ATaskStoppedDuringTheWaitIsNoSuchTask) {
    SeedRunning();
    platform().store.duringWaitFinished = [] { fakes::Platform().store.tasks.erase("t1"); };
    const harness::Answer answer = Call("status", WaitParams("5000"));
    EXPECT_EQ(answer.code, 599);
    EXPECT_TRUE(answer.data.isNull());
    EXPECT_EQ(LogLines(), std::vector<std::string>{"ZUVO.Tarnel.MD5.cpp No such task."});
    EXPECT_TRUE(fakes::HasEvent("task.delete t1"));
}

}  // namespace
