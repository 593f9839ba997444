// Helpers shared by the task store's parts; not part of its public contract.
#pragma once

#include <json/value.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "zuvo_posix/unique_fd.h"

namespace KRT::detail {

using zuvo::posix::UniqueFd;

struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// A descriptor of a user folder that the process keeps for its next operations; it is not
// closed while an operation still uses it.
class FolderFd {
public:
    FolderFd() = default;
    explicit FolderFd(UniqueFd fd);
    int get() const;
    // Someone else closed the number behind the store's back: it is no longer ours to close.
    void disown() const;

private:
    struct Held;
    std::shared_ptr<Held> held_;
};

// A user's task folder, opened and verified; every file operation goes relative to fd.
struct UserFolder {
    FolderFd fd;
    uid_t uid = 0;
    gid_t gid = 0;
};

struct Record {
    Json::Value properties{Json::objectValue};
    bool finished = false;
    std::int64_t created = 0;
    std::int64_t finishedAt = 0;
    // Below finishedAt's second, so that tasks finished within one second still have an order.
    std::int64_t finishedNanos = 0;
    // A status has answered the result; such tasks make room first.
    bool resultRead = false;
    // The process that made the record, which alone writes its first data; pid 0 when
    // unknown (older records, or /proc did not tell).
    pid_t creatorPid = 0;
    std::uint64_t creatorStart = 0;
};

// The sweep's view of the call that asked for it.
struct SweepRequest {
    std::string taskId;  // empty when no task was given
    int pid = -1;
    bool force = false;
};

inline std::int64_t nowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

inline timespec nowPrecise() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// user_account.cpp
std::optional<Account> findAccount(const std::string& user);
std::optional<Account> findAccount(uid_t uid);

// task_id.cpp
bool isValidTaskId(const std::string& id);
std::string newTaskId();
bool isTempFileName(const std::string& name);
// Empty when the kernel gives no random bytes.
std::string tempFileName(const std::string& id);

// store_root.cpp
bool isValidUserName(const std::string& user);
// Null when the root or the user's folder is missing and cannot be made, or is unsafe.
std::optional<UserFolder> openUserFolder(const std::string& user);
// True only when the root is in place and the user's folder was never made.
bool isUserFolderMissing(const std::string& user);

// task_record.cpp
// Notes the calling process as the record's creator.
void noteCreator(Record& record);
// True when the record's creator has surely ended; false while it runs or is unknown.
bool creatorHasEnded(const Record& record);
std::string recordFileName(const std::string& id);
// Null when the record is missing, not a regular file, or does not parse as a record.
std::optional<Record> readRecord(int dirFd, const std::string& id);
// Replaces the record atomically; never leaves a partly written record behind.
bool writeRecord(const UserFolder& folder, const std::string& id, const Record& record);
// Unlinks the record and then its lock file, and takes a finished one off the finished
// count; true when the record was there.
bool removeRecordFiles(int dirFd, const std::string& id, bool finished);
// Gives a file that this process just made in the folder the folder's owner and mode 0600.
bool adoptNewFile(int fd, const UserFolder& folder);

// record_lock.cpp
std::string lockFileName(const std::string& id);
// Reserves the id: fails with errno EEXIST when a record of that id was ever made.
UniqueFd createRecordLock(const UserFolder& folder, const std::string& id);
// Holds the record's writer lock; invalid with errno ENOENT when the record has
// no lock file or was removed, EWOULDBLOCK when busy and wait is false.
UniqueFd lockRecord(int dirFd, const std::string& id, bool wait);
void releaseLock(int& fd);

// store_settings.cpp
std::int64_t graceSeconds();
std::size_t finishedTaskCap();

// folder_name.cpp
// Unlinks a name of the folder, leaving no trace of it in the kernel's cache.
bool removeName(int dirFd, const std::string& name);

// task_cleanup.cpp
// Applies the clean-up policy to one user's folder; the number of tasks removed. It counts
// the finished tasks anew with countFinished, otherwise only when nobody has counted them.
int sweepStore(const UserFolder& folder, const SweepRequest& request, bool countFinished);
// The clean-up before a new record: a due sweep, or one when the finished count says the
// cap may have something to remove.
int cleanUpBeforeCreate(const UserFolder& folder);
// An unfinished task whose worker (the pid of its data) no longer exists: it never finishes.
bool workerHasEnded(const Record& record);

// finished_count.cpp
// Held around the write that marks a task finished, which it adds to the count first.
class FinishCount {
public:
    explicit FinishCount(const UserFolder& folder);
    ~FinishCount();
    // The write failed, so the task has not finished.
    void cancel();
    FinishCount(const FinishCount&) = delete;
    FinishCount& operator=(const FinishCount&) = delete;

private:
    int dirFd_;
    UniqueFd lock_;
};
// Taken before the unlink of a finished task's record and held until the count is updated, so
// that no sweep counts the folder anew between the two; invalid when there is no count.
UniqueFd lockFinishedCount(int dirFd);
// After the unlink of a finished task's record, with the lock taken before it.
void countFinishedRemoved(const UniqueFd& lock);
// Before a full sweep lists the folder: the token of its count, 0 when it does not count
// (with always false, when the count is known already) or cannot.
std::uint64_t startCounting(const UserFolder& folder, bool always);
// At the sweep's end, with the finished tasks it kept; none when it could not judge them all.
void endCounting(int dirFd, std::uint64_t token, std::optional<std::size_t> kept);
// At least the number of finished tasks in the folder; none while nobody has counted them.
std::optional<std::size_t> finishedTaskBound(int dirFd);

// sweep_schedule.cpp
// Whether a whole-folder sweep is due now; a due one of a large store is claimed.
bool claimSweep(int dirFd);
// After a sweep: marks a large store as just swept, forgets the mark of a small one.
void noteSweep(const UserFolder& folder, std::size_t recordsLeft);
// The folder's modification time, which every name made, renamed or removed in it changes.
std::optional<timespec> folderStamp(int dirFd);
// True when the last sweep left nothing that could be due before now and the folder has not
// changed since (records are only ever replaced by a rename).
bool sweepNotDue(int dirFd);
// After a sweep that removed nothing and left only finished tasks within the cap, the first of
// them due at due; stamp is the folder's before the sweep listed it.
void noteNothingDue(const UserFolder& folder, const timespec& stamp, std::int64_t due);
// Stops reading the folder once it has seen more.
bool holdsMoreRecordsThan(int dirFd, std::size_t limit);

}  // namespace KRT::detail
