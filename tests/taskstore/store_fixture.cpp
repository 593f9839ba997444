/*
 * Points the store at a scratch root through environment variables and reaches past its interface
 * to list, read, rewrite and age record files. The path helpers build on folderOf, and backdate
 * reads a record, shifts one field and writes it back. newTask alone goes through the real
 * KRT::Task, so the files that the helpers touch are made by the store itself.
 */
#include "store_fixture.h"

#include "krt_task.h"
#include "share_tree.h"

#include <json/reader.h>
#include <json/writer.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

void StoreTest::SetUp() {
    // The same mode the store gives a root it creates: other users can make their folder here, but
    // the sticky bit keeps them from renaming or deleting someone else's.
    ASSERT_EQ(chmod(root().c_str(), 01777), 0);
    setenv("ZUVO_TASK_ROOT", root().c_str(), 1);
    // Values inherited from the calling shell would change which tasks a clean-up keeps.
    unsetenv("ZUVO_TASK_GRACE_SECONDS");
    unsetenv("ZUVO_TASK_CAP");
}

void StoreTest::TearDown() {
    unsetenv("ZUVO_TASK_ROOT");
    unsetenv("ZUVO_TASK_GRACE_SECONDS");
    unsetenv("ZUVO_TASK_CAP");
}

std::string StoreTest::folderOf(const std::string& user) const {
    return testkit::ShareTree::TaskFolder(root(), user);
}

std::string StoreTest::recordPath(const std::string& id, const std::string& user) const {
    return folderOf(user) + "/" + id + ".json";
}

std::string StoreTest::lockPath(const std::string& id, const std::string& user) const {
    return folderOf(user) + "/" + id + ".lock";
}

std::vector<std::string> StoreTest::folderEntries(const std::string& user) const {
    std::vector<std::string> names;
    std::error_code error;
    // With an error_code, a folder that cannot be opened gives the end iterator, so the loop does
    // not run and the list stays empty.
    for (const auto& entry : std::filesystem::directory_iterator(folderOf(user), error)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> StoreTest::taskEntries(const std::string& user) const {
    std::vector<std::string> names = folderEntries(user);
    // Names such as .last-sweep and .finished-count go, while records and their .lock files stay.
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& name) { return name[0] == '.'; }),
                names.end());
    return names;
}

Json::Value StoreTest::readRecordFile(const std::string& id, const std::string& user) const {
    std::ifstream in(recordPath(id, user));
    Json::CharReaderBuilder builder;
    Json::Value value;
    std::string errors;
    if (!in || !Json::parseFromStream(builder, in, &value, &errors)) {
        return Json::Value();
    }
    return value;
}

void StoreTest::writeRecordFile(const std::string& id, const std::string& text,
                                const std::string& user) const {
    // Put in place by a rename, as the store's own writes are: a write in place would leave the
    // folder's stamp alone, which tells the clean-up that nothing in it changed.
    const std::string staged = folderOf(user) + "/.staged-record";
    {
        // The inner scope closes the stream before the rename, so buffered text reaches the file
        // while it still has its staging name.
        std::ofstream out(staged, std::ios::trunc);
        out << text;
        ASSERT_TRUE(out.good());
    }
    ASSERT_EQ(std::rename(staged.c_str(), recordPath(id, user).c_str()), 0);
}

void StoreTest::backdate(const std::string& id, const char* field, std::int64_t seconds,
                         const std::string& user) const {
    Json::Value record = readRecordFile(id, user);
    // A fatal assertion leaves only this helper; the calling test goes on.
    ASSERT_TRUE(record.isObject());
    // A missing field counts as now: at epoch second 1000, moving it back by 200 stores 800.
    std::int64_t stamp = record.isMember(field) ? record[field].asInt64() : epochSeconds();
    record[field] = Json::Int64(stamp - seconds);
    writeRecordFile(id, Json::writeString(Json::StreamWriterBuilder(), record), user);
}

std::string StoreTest::newTask(const Json::Value& data, const std::string& user) const {
    KRT::Task task(user.c_str(), nullptr);
    if (!data.isNull()) {
        EXPECT_TRUE(task.setProperty("data", data));
    }
    return task.getTaskId();
}

std::int64_t epochSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

bool fileExists(const std::string& path) {
    // lstat does not follow links, so a dangling symlink counts as existing.
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}
