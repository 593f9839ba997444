// An in-memory task store: a forked child works on its own copy, so what it
// did is visible to the test only through the events.
#include "fake_helpers.h"
#include "krt_task.h"
#include "platform_fakes.h"

namespace {

fakes::TaskStoreFake& Store() { return fakes::Platform().store; }

// The pointer leads into the store's map and stays good only until that entry is erased, so
// callers look the task up again after anything that may remove it.
fakes::StoredTask* FindTask(const std::string& id) {
    auto found = Store().tasks.find(id);
    return found == Store().tasks.end() ? nullptr : &found->second;
}

// Returns a copy, so a handle's properties stay as they were when later writes go through another
// handle. An unknown id yields an empty object instead of an error.
Json::Value StoredProperties(const std::string& id) {
    const fakes::StoredTask* stored = FindTask(id);
    return stored == nullptr ? Json::Value(Json::objectValue) : stored->properties;
}

std::string TaskIdOrNone(const KRT::Task* task) {
    return task == nullptr ? "none" : task->getTaskId();
}

}  // namespace

namespace KRT {

struct Task::Held {};

// A null id creates a stored record and an id for it. A given id only opens a handle, and does so
// even when the store holds no such task; its properties are then empty.
Task::Task(const char* user, const char* id)
    : user_(fakes::TextOrNull(user)), properties_(Json::objectValue), updateLockFd_(-1) {
    if (id == nullptr) {
        // Both ways of failing come before the id is drawn and the record stored, so a refused
        // creation leaves no task and no task.new event behind.
        fakes::FaultPoint("newTask");
        // The store's own refusal, which is also a std::runtime_error.
        if (Store().throwOn == "newTask") {
            throw TaskStoreError("fake newTask failure");
        }
        // The counter is raised before use: from the default lastId of 0 the first task is
        // "task-1", the second "task-2". Tests rely on that name.
        id_ = "task-" + std::to_string(++Store().lastId);
        Store().tasks[id_] = fakes::StoredTask{user_, Json::Value(Json::objectValue), false};
        fakes::Record("task.new " + user_ + " " + id_);
        return;
    }
    // A throw here leaves the constructor, so the destructor does not run and no task.delete
    // appears without its task.open.
    fakes::ThrowIfNamed(Store().throwOn, "openTask");
    id_ = id;
    properties_ = StoredProperties(id_);
    fakes::Record("task.open " + user_ + " " + id_);
}

// Records nothing itself, because getTask has already logged the "found" that stands for this
// handle. Its deletion is still recorded like that of other handles.
Task::Task(const char* user, const char* id, Existing)
    : user_(user), id_(id), properties_(StoredProperties(id)), updateLockFd_(-1) {}

// Ends the handle only; the stored record stays until remove or finish(true) erases it.
Task::~Task() { fakes::Record("task.delete " + id_); }

std::string Task::getTaskId() const { return id_; }

std::string Task::getUser() const { return user_; }

bool Task::setProperty(const char* name, const Json::Value& value) {
    fakes::ThrowIfNamed(Store().throwOn, "setProperty");
    fakes::Record("task.setProperty " + id_ + " " + name + " " + fakes::CompactJson(value));
    // The attempt is already recorded at this point, so a refused write shows in the events too. A
    // successful one updates both the store and this handle's copy; other handles see it after
    // their own reload.
    fakes::StoredTask* stored = FindTask(id_);
    if (stored == nullptr || !Store().setPropertyResult) {
        return false;
    }
    stored->properties[name] = value;
    properties_[name] = value;
    return true;
}

// Reads this handle's copy, not the store, so a change made elsewhere stays unseen until reload. A
// missing property gives a null value.
Json::Value Task::getProperty(const char* name) const {
    fakes::ThrowIfNamed(Store().throwOn, "getProperty");
    fakes::Record("task.getProperty " + id_ + " " + name);
    if (!properties_.isObject() || !properties_.isMember(name)) {
        return Json::Value();
    }
    return properties_[name];
}

bool Task::reload() {
    fakes::ThrowIfNamed(Store().throwOn, "reload");
    fakes::Record("task.reload " + id_);
    // The signal arrives before the store is read, so whatever its handler does comes ahead of the
    // refresh.
    fakes::RaiseSigTermIfNamed(fakes::Platform().sigTermDuring, "reload");
    fakes::StoredTask* stored = FindTask(id_);
    if (stored == nullptr) {
        properties_ = Json::Value(Json::objectValue);
        return false;
    }
    // The replacement data goes into the store itself, so later handles read it as well. In
    // contrast, reloadDropsData below strips "data" from this handle's copy alone and leaves the
    // stored record whole.
    if (Store().dataAfterReload) {
        stored->properties["data"] = *Store().dataAfterReload;
    }
    properties_ = stored->properties;
    if (Store().reloadDropsData && properties_.isObject()) {
        properties_.removeMember("data");
    }
    return true;
}

bool Task::beginUpdate() {
    fakes::ThrowIfNamed(Store().throwOn, "beginUpdate");
    fakes::Record("task.beginUpdate " + id_);
    return FindTask(id_) != nullptr;
}

bool Task::finish(bool removeNow) {
    fakes::ThrowIfNamed(Store().throwOn, "finish");
    fakes::Record("task.finish " + id_ + " " + fakes::BoolText(removeNow));
    fakes::StoredTask* stored = FindTask(id_);
    if (!Store().finishResult || stored == nullptr) {
        return false;
    }
    // With removeNow the flag goes away together with the record, so a later isFinished that falls
    // through to the store answers false for the erased task. The pointer must not be used after
    // the erase.
    stored->finished = true;
    if (removeNow) {
        Store().tasks.erase(id_);
    }
    return true;
}

bool Task::isFinished() const {
    fakes::ThrowIfNamed(Store().throwOn, "isFinished");
    fakes::Record("task.isFinished " + id_);
    if (Store().duringIsFinished) {
        Store().duringIsFinished();
    }
    // Scripted answers win over the store until they run out: with {false, true} the first call
    // gives false, the second true, and the third reads the stored flag. The lookup waits until
    // after the hook, which may have erased the task.
    if (!Store().finishedSequence.empty()) {
        const bool answer = Store().finishedSequence.front();
        Store().finishedSequence.pop_front();
        return answer;
    }
    const fakes::StoredTask* stored = FindTask(id_);
    return stored != nullptr && stored->finished;
}

bool Task::markResultRead() {
    fakes::ThrowIfNamed(Store().throwOn, "markResultRead");
    fakes::Record("task.markResultRead " + id_);
    return FindTask(id_) != nullptr;
}

bool Task::remove() {
    fakes::ThrowIfNamed(Store().throwOn, "remove");
    fakes::Record("task.remove " + id_);
    // Erase returns the number of entries removed, so a first removal answers true and a repeated
    // one false.
    return Store().tasks.erase(id_) > 0;
}

TaskMgr::TaskMgr(const char* user) : user_(fakes::TextOrNull(user)) {
    fakes::FaultPoint("newTaskMgr");
    fakes::Record("taskmgr.new " + user_);
}

// A task of another user is reported as "none", just like a missing one. The caller owns the
// returned handle and must delete it.
Task* TaskMgr::getTask(const std::string& id) const {
    fakes::ThrowIfNamed(Store().throwOn, "getTask");
    const fakes::StoredTask* stored = FindTask(id);
    const bool found = stored != nullptr && stored->user == user_;
    fakes::Record("taskmgr.getTask " + user_ + " " + id + " " + (found ? "found" : "none"));
    return found ? new Task(user_.c_str(), id.c_str(), Task::Existing{}) : nullptr;
}

}  // namespace KRT

int WaitForTaskDataReady(KRT::Task* task, const char* property, int limitSeconds) {
    fakes::ThrowIfNamed(Store().throwOn, "waitData");
    fakes::Record("wait.data " + TaskIdOrNone(task) + " " + fakes::TextOrNull(property) + " " +
                  std::to_string(limitSeconds));
    // A raised SIGTERM makes the wait answer 0, whatever waitDataResult says.
    if (fakes::RaiseSigTermIfNamed(fakes::Platform().sigTermDuring, "waitData")) {
        return 0;
    }
    return Store().waitDataResult;
}

int WaitForTaskDataKeyReady(KRT::Task* task, const char* property, const char* key,
                            int limitSeconds) {
    fakes::ThrowIfNamed(Store().throwOn, "waitKey");
    fakes::Record("wait.key " + TaskIdOrNone(task) + " " + fakes::TextOrNull(property) + " " +
                  fakes::TextOrNull(key) + " " + std::to_string(limitSeconds));
    if (Store().duringWaitKey) {
        Store().duringWaitKey();
    }
    return Store().waitKeyResult;
}

int WaitForTaskFinished(KRT::Task* task, int limitMs) {
    fakes::ThrowIfNamed(Store().throwOn, "waitFinished");
    fakes::Record("wait.finished " + TaskIdOrNone(task) + " " + std::to_string(limitMs));
    if (Store().duringWaitFinished) {
        Store().duringWaitFinished();
    }
    // The lookup comes after the hook, so a finish made there answers 1 and a removal answers 0.
    // No time passes: the limit is only recorded.
    const fakes::StoredTask* stored = task == nullptr ? nullptr : FindTask(task->getTaskId());
    return stored != nullptr && stored->finished ? 1 : 0;
}

int VlbLibRemoveFinishedTask(KRT::Task* task, int pid, bool force) {
    fakes::ThrowIfNamed(Store().throwOn, "cleanup");
    fakes::Record("cleanup " + TaskIdOrNone(task) + " " + std::to_string(pid) + " " +
                  fakes::BoolText(force));
    // The store is left untouched; the pid and force arguments matter only for the event.
    return Store().cleanupResult;
}
