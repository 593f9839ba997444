// Plants a fuzzed record file in a real task store and reads it through the
// store's public calls: whatever the bytes, a read either yields the record
// that a strict JSON parse sees or reports no such task.
#include "krt_task.h"
#include "scratch_tree.h"

#include <json/reader.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

const std::string kTaskId = "0123456789abcdef0123456789abcdef";

std::string gUser;
std::string gRecordPath;

void OpenStore() {
    const passwd* self = getpwuid(geteuid());
    if (self == nullptr || geteuid() != 0) {
        fuzz::Fail("the task store accepts only a root-owned root: run this target as root");
    }
    gUser = self->pw_name;
    const std::string root = fuzz::ScratchRoot() + "/tasks";
    fuzz::MakeFolder(root, 01777);
    setenv("ZUVO_TASK_ROOT", root.c_str(), 1);
    // A first task makes the user's folder the way the store wants it.
    KRT::Task first(gUser.c_str(), nullptr);
    first.remove();
    gRecordPath = root + "/zuvo-tasks-" + gUser + "/" + kTaskId + ".json";
    fuzz::WriteFile(root + "/zuvo-tasks-" + gUser + "/" + kTaskId + ".lock", "");
}

// What a strict parse of the bytes gives, independently of the store.
bool ParsesAsRecord(const std::string& text, Json::Value& root) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &root, nullptr)) {
            return false;
        }
    } catch (const std::exception&) {
        return false;
    }
    return root.isObject() && root["properties"].isObject() && root["finished"].isBool() &&
           root["created"].isInt64() &&
           (!root["finished"].asBool() || root["finishedAt"].isInt64());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    OpenStore();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    fuzz::WriteFile(gRecordPath, text);

    Json::Value expected;
    const bool valid = ParsesAsRecord(text, expected);
    std::unique_ptr<KRT::Task> task(KRT::TaskMgr(gUser.c_str()).getTask(kTaskId));
    if ((task != nullptr) != valid) {
        fuzz::Fail(valid ? "a valid record reads as absent" : "an invalid record reads as a task");
    }
    if (task == nullptr) {
        return 0;
    }
    if (task->getTaskId() != kTaskId || task->isFinished() != expected["finished"].asBool()) {
        fuzz::Fail("the task's id or finished mark differ from the record");
    }
    for (const std::string& name : expected["properties"].getMemberNames()) {
        // A C-string name cannot reach a key that holds a NUL.
        if (name.find('\0') == std::string::npos &&
            task->getProperty(name.c_str()) != expected["properties"][name]) {
            fuzz::Fail("property " + name + " differs from the record");
        }
    }
    // A zero limit looks once and never blocks, whatever shape "data" has.
    WaitForTaskDataReady(task.get(), "data", 0);
    WaitForTaskDataKeyReady(task.get(), "data", "pid", 0);
    return 0;
}
