// The handler's dispatch and the module's exported tables.
#include "module_harness.h"

#include <cstring>
#include <set>
#include <stdexcept>

extern "C" ZUVO::APIMethodRow* GetAPITable();
extern "C" ZUVO::APICheckRow* GetAPICheckTable();

namespace {

using harness::Call;
using harness::ModuleTest;

class FrameTest : public ModuleTest {};

TEST_F(FrameTest, MethodTableHasSixRowsToOneEntry) {
    const char* const methods[] = {"start", "status", "stop"};
    const ZUVO::APIMethodRow* row = GetAPITable();
    int count = 0;
    for (; row->api != nullptr; ++row, ++count) {
        // Stops the walk if the closing row with a null api is missing, before it runs far past
        // the table.
        ASSERT_LT(count, 6);
        EXPECT_STREQ(row->api, "ZUVO.Tarnel.MD5");
        // Version 1 fills rows 0 to 2 and version 2 rows 3 to 5: row 4 gives 4 / 3 + 1 = 2 and
        // methods[1], the "status" method of version 2.
        EXPECT_EQ(row->version, count / 3 + 1);
        EXPECT_STREQ(row->method, methods[count % 3]);
        EXPECT_EQ(row->entry, GetAPITable()[0].entry);
    }
    EXPECT_EQ(count, 6);
    EXPECT_EQ(row->version, 0);
    EXPECT_EQ(row->method, nullptr);
    EXPECT_EQ(row->entry, nullptr);
    EXPECT_EQ(GetAPITable(), GetAPITable());
}

TEST_F(FrameTest, CheckTableHasSixOwnHooksThatAnswerOne) {
    const char* const methods[] = {"status", "start", "stop"};
    std::set<ZUVO::APICheckFunc> hooks;
    const ZUVO::APICheckRow* row = GetAPICheckTable();
    int count = 0;
    for (; row->api != nullptr; ++row, ++count) {
        ASSERT_LT(count, 6);
        EXPECT_STREQ(row->api, "ZUVO.Tarnel.MD5");
        // This table runs the other way, version 2 first: row 4 gives 2 - 4 / 3 = 1 and
        // methods[1], here "start". The method order differs from the other table as well.
        EXPECT_EQ(row->version, 2 - count / 3);
        EXPECT_STREQ(row->method, methods[count % 3]);
        EXPECT_EQ(row->check(), 1);
        EXPECT_EQ(row->reserved1, nullptr);
        EXPECT_EQ(row->reserved2, nullptr);
        hooks.insert(row->check);
    }
    EXPECT_EQ(count, 6);
    // A set drops duplicates, so six entries prove that no two rows share a hook.
    EXPECT_EQ(hooks.size(), 6u);
    EXPECT_EQ(row->check, nullptr);
    EXPECT_EQ(row->reserved1, nullptr);
}

TEST_F(FrameTest, UnknownMethodNamesAnswer101AndRunNoMethod) {
    // Names must match exactly: changed case, a blank on either side or a trailing newline makes
    // them unknown in both versions.
    for (const char* method : {"", "Start", "STATUS", " stop", "stop ", "start\n", "cancel"}) {
        fakes::ResetPlatformFakes();
        for (const int version : {1, 2}) {
            const harness::Answer answer = Call(method, Json::Value(Json::objectValue), version);
            EXPECT_EQ(answer.code, 101) << '"' << method << '"';
            EXPECT_TRUE(answer.data.isNull());
        }
        // The prefix "task" also covers the "taskmgr" events, so not even a lookup may have taken
        // place.
        EXPECT_TRUE(fakes::EventsWithPrefix("task").empty()) << method;
        EXPECT_TRUE(fakes::EventsWithPrefix("privilege").empty()) << method;
        EXPECT_TRUE(harness::LogLines().empty()) << method;
    }
}

TEST_F(FrameTest, ExceptionFromThePlatformStillDestroysTheHandler) {
    platform().store.throwOn = "setProperty";
    EXPECT_THROW(Call("start", harness::Params("file_path", "/share/a")), std::runtime_error);
    const std::vector<std::string> events = fakes::RecordedEvents();
    ASSERT_GE(events.size(), 2u);
    // The task was created before setProperty threw, so its object must be deleted, and the umask
    // restored after that as the very last step.
    EXPECT_EQ(events[events.size() - 2], "task.delete task-1");
    EXPECT_EQ(events.back(), "umask.restore 027");
    EXPECT_TRUE(fakes::EventsWithPrefix("response").empty());

    // The slot was cleared: the next request's handler deletes nothing.
    fakes::ClearEvents();
    platform().store.throwOn.clear();
    // No task has this id, so the request gets no handle of its own and a task.delete event could
    // only come from a leftover of the failed one.
    Call("status", harness::Params("taskid", "missing"));
    EXPECT_TRUE(fakes::EventsWithPrefix("task.delete").empty());
}

TEST_F(FrameTest, ExceptionFromAParameterStillRestoresUmask) {
    Json::Value params(Json::objectValue);
    // jsoncpp refuses to read a list as the task id's text.
    params["taskid"] = Json::Value(Json::arrayValue);
    // The exceptions of jsoncpp derive from std::exception and not from std::runtime_error, so the
    // wider type is expected here.
    EXPECT_THROW(Call("status", params), std::exception);
    EXPECT_EQ(fakes::RecordedEvents().back(), "umask.restore 027");
    EXPECT_TRUE(fakes::EventsWithPrefix("response").empty());
}

}  // namespace
