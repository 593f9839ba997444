/*
 * Feeds the task store damaged records, malformed task ids and bad user names, and checks both the
 * answer and that the disk is unchanged. Each bad input goes through TaskMgr::getTask, which must
 * give null, and mostly also through a Task handle built with an explicit id, whose operations
 * must report failure. Only creating a task, with a null id, is expected to throw.
 */
#include "krt_task.h"
#include "store_fixture.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

using TaskValidation = StoreTest;

// Gives the raw bytes; a file that cannot be opened gives an empty string, just as an empty file
// does.
std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(TaskValidation, UnreadableRecordsReadAsAbsentAndAreNotRepaired) {
    std::string id = newTask(Json::Value("kept"));
    std::string valid = fileText(recordPath(id));
    // Covers text that is no JSON, JSON whose root is no object, and objects with missing or
    // mistyped fields. The last case is well-formed, but its 5000 levels exceed jsoncpp's default
    // nesting limit of 1000.
    const std::string cases[] = {
        "",
        "{",
        valid.substr(0, valid.size() / 2),
        valid + "x",
        "[]",
        "42",
        "null",
        "\xff\xfe\x01",
        R"({"properties":[],"finished":false,"created":1})",
        R"({"finished":false,"created":1})",
        R"({"properties":{},"finished":"no","created":1})",
        R"({"properties":{},"finished":true,"created":1})",
        std::string(5000, '[') + std::string(5000, ']'),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE("record text: " + text.substr(0, 60));
        writeRecordFile(id, text);
        EXPECT_EQ(std::unique_ptr<KRT::Task>(KRT::TaskMgr("root").getTask(id)), nullptr);
        KRT::Task handle("root", id.c_str());
        EXPECT_FALSE(handle.reload());
        EXPECT_FALSE(handle.isFinished());
        EXPECT_FALSE(handle.setProperty("data", 1));
        EXPECT_FALSE(handle.beginUpdate());
        EXPECT_FALSE(handle.finish(false));
        EXPECT_EQ(fileText(recordPath(id)), text);
    }
    // Reads work again after every kind of failed one, a parse that threw included.
    writeRecordFile(id, valid);
    std::unique_ptr<KRT::Task> task(KRT::TaskMgr("root").getTask(id));
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->getProperty("data").asString(), "kept");
}

TEST_F(TaskValidation, HostileTaskIdsAreNoSuchTaskAndTouchNothing) {
    std::string id = newTask(Json::Value("kept"));
    // The near misses vary a valid id of 32 lowercase hex digits: 31 or 33 characters, uppercase,
    // or a letter past f.
    const std::string cases[] = {
        "",
        ".",
        "..",
        "../zuvo-tasks-root/" + id,
        id + "/",
        id.substr(0, 31),
        id + "0",
        std::string(32, 'A'),
        std::string(32, 'g'),
        id + ".json",
    };
    // Only a std::string can carry a NUL, and one must not cut the id down to a valid one.
    const std::string withNul[] = {
        std::string(id).append(1, '\0').append("junk"),
        id.substr(0, 16) + std::string(1, '\0') + id.substr(17),
    };
    std::vector<std::string> before = folderEntries();
    for (const std::string& hostile : cases) {
        SCOPED_TRACE("id: " + hostile);
        EXPECT_EQ(std::unique_ptr<KRT::Task>(KRT::TaskMgr("root").getTask(hostile)), nullptr);
        KRT::Task handle("root", hostile.c_str());
        EXPECT_FALSE(handle.setProperty("data", 1));
        EXPECT_FALSE(handle.remove());
        EXPECT_FALSE(handle.finish(true));
    }
    // These go through getTask alone, because c_str() would end at the NUL. The second keeps the
    // valid length: 16 + 1 + 15 = 32.
    for (const std::string& hostile : withNul) {
        EXPECT_EQ(std::unique_ptr<KRT::Task>(KRT::TaskMgr("root").getTask(hostile)), nullptr);
    }
    EXPECT_EQ(folderEntries(), before);
    EXPECT_EQ(readRecordFile(id)["properties"]["data"].asString(), "kept");
}

TEST_F(TaskValidation, HostileUserNamesAreRefused) {
    const std::string cases[] = {
        "", ".", "..", "root/..", "../root", "/root", std::string(65, 'a'), "zuvo-no-such-user",
    };
    // The id is well-formed, so a refusal below is due to the user name.
    std::string someId(32, 'a');
    for (const std::string& user : cases) {
        SCOPED_TRACE("user: " + user);
        EXPECT_THROW(KRT::Task(user.c_str(), nullptr), KRT::TaskStoreError);
        EXPECT_EQ(std::unique_ptr<KRT::Task>(KRT::TaskMgr(user.c_str()).getTask(someId)), nullptr);
        KRT::Task handle(user.c_str(), someId.c_str());
        EXPECT_FALSE(handle.setProperty("data", 1));
        EXPECT_EQ(VlbLibRemoveFinishedTask(&handle, -1, true), -1);
    }
    EXPECT_THROW(KRT::Task(nullptr, nullptr), KRT::TaskStoreError);
    EXPECT_EQ(std::unique_ptr<KRT::Task>(KRT::TaskMgr(nullptr).getTask(someId)), nullptr);
    // Holds only while this test creates no task; it shows that no refused name left a folder
    // behind.
    EXPECT_TRUE(std::filesystem::is_empty(root()));
}

}  // namespace
