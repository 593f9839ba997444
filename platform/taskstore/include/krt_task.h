// The task store: per-user task records on the file system, shared by every
// process of the device. A record holds named JSON properties and a finished
// mark. Wait limits are in seconds, but for WaitForTaskFinished's.
#pragma once

#include <json/value.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace KRT {

// Raised when a new record cannot be created (store refused or unwritable).
class TaskStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Task {
public:
    // id null: creates a new record for the user with a fresh, random id.
    // id given: a handle on that user's existing record (see TaskMgr::getTask).
    Task(const char* user, const char* id);
    ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    std::string getTaskId() const;
    std::string getUser() const;

    // Stores one property atomically; false when the record is gone or unwritable.
    bool setProperty(const char* name, const Json::Value& value);
    // From the copy that the last load or reload read; null when absent.
    Json::Value getProperty(const char* name) const;
    // Reads the record again from the store (during an update, the update's copy);
    // false when it is gone or unreadable, and the copy is then empty.
    bool reload();

    // Serialises this object's writes against every other writer of the
    // record until finish(); both return false on failure. Meanwhile
    // setProperty and markResultRead change this object's copy, and finish()
    // stores them with the finished mark in one write (the object's end, when
    // it comes first, stores them alone; remove() drops them).
    bool beginUpdate();
    // Marks the task finished. removeNow true also removes the record at once.
    bool finish(bool removeNow);
    // Asks the store, not the cached copy; but a mark that this object's last read already saw
    // is not asked again: once there, it stays until the record is removed.
    bool isFinished() const;
    // Notes that a client has been given the result: when the store holds too many
    // finished tasks, those whose result was read make room first. False when the
    // record is gone or unwritable. A mark that this object's last read already saw is not
    // asked again: once there, it stays.
    bool markResultRead();

    bool remove();

private:
    friend class TaskMgr;
    struct Existing {};
    Task(const char* user, const char* id, Existing);

    // The record read under the update lock, with this object's changes since.
    struct Held;

    std::string user_;
    std::string id_;
    Json::Value properties_;
    int updateLockFd_;
    // The last load or reload found the result marked read.
    bool seenRead_ = false;
    // The last load or reload found the task finished.
    bool seenFinished_ = false;
    std::unique_ptr<Held> held_;
};

class TaskMgr {
public:
    explicit TaskMgr(const char* user);

    // A new object owned by the caller, or null when the user has no such task
    // (an invalid id is no such task).
    Task* getTask(const std::string& id) const;

private:
    std::string user_;
};

}  // namespace KRT

// Non-zero once the task's record holds the property (the task's copy is then
// refreshed); zero when the limit (seconds) passes first, the record is gone,
// or a signal handler interrupts the wait. Zero at once, too, when the property can no
// longer come: the task is finished without it, or the process that made the record has
// ended without writing it (the first data is its creator's to write).
int WaitForTaskDataReady(KRT::Task* task, const char* property, int limitSeconds);
// As above, but waits until the property is an object that holds the key. The key comes with
// the property's first write: a property that is there without it answers zero at once.
int WaitForTaskDataKeyReady(KRT::Task* task, const char* property, const char* key,
                            int limitSeconds);
// Non-zero once the task is marked finished; zero when the limit (milliseconds) passes first,
// the record is gone, or a signal handler interrupts the wait. Nothing of the task's copy changes.
int WaitForTaskFinished(KRT::Task* task, int limitMs);
// The web server's connection of the request this process serves: once the web server closes it
// (its client went away), a WaitForTaskFinished of this process ends as a signal would end it, so
// that nobody holds a place for an answer no one reads. -1 for none; a forked child has none.
void WaitForTaskFinishedEndsWhenClosed(int connection);
// The finished-task clean-up of the calling user's store (see README);
// force true removes a finished task at once, past or within its grace period.
// The device names it with the support library's prefix but offers it with the store.
int VlbLibRemoveFinishedTask(KRT::Task* task, int pid, bool force);
