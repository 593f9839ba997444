#include "krt_task.h"

#include "store_internal.h"

#include <fcntl.h>

#include <cerrno>
#include <functional>
#include <memory>

namespace KRT {

namespace {

using detail::UniqueFd;
using detail::UserFolder;

constexpr int kIdAttempts = 8;

std::string orEmpty(const char* text) { return text != nullptr ? text : ""; }

std::optional<UserFolder> openFolderFor(const std::string& user, const std::string& id) {
    if (!detail::isValidTaskId(id)) {
        return std::nullopt;
    }
    return detail::openUserFolder(user);
}

// The caller's held update lock, or a fresh one for this call alone.
class WriterLock {
public:
    WriterLock(int dirFd, const std::string& id, int heldFd)
        : own_(heldFd < 0 ? detail::lockRecord(dirFd, id, true) : UniqueFd()),
          held_(heldFd >= 0 || own_.valid()),
          missing_(!held_ && errno == ENOENT) {}
    bool held() const { return held_; }
    // No lock file to take, so no writer can be holding one.
    bool lockFileMissing() const { return missing_; }

private:
    UniqueFd own_;
    bool held_;
    bool missing_;
};

// Edits a record under its writer lock; change says whether its edit needs writing. The
// record as it stands afterwards, or none when it is gone or could not be written.
std::optional<detail::Record> updateRecord(const std::string& user, const std::string& id,
                                           const std::function<bool(detail::Record&)>& change) {
    std::optional<UserFolder> folder = openFolderFor(user, id);
    if (!folder) {
        return std::nullopt;
    }
    WriterLock lock(folder->fd.get(), id, -1);
    if (!lock.held()) {
        return std::nullopt;
    }
    std::optional<detail::Record> record = detail::readRecord(folder->fd.get(), id);
    if (!record || (change(*record) && !detail::writeRecord(*folder, id, *record))) {
        return std::nullopt;
    }
    return record;
}

// Read under the writer lock: a removal takes a finished task off the finished count.
bool storedAsFinished(int dirFd, const std::string& id) {
    std::optional<detail::Record> record = detail::readRecord(dirFd, id);
    return record && record->finished;
}

std::string createRecord(const std::string& user) {
    std::optional<UserFolder> folder = detail::openUserFolder(user);
    if (!folder) {
        throw TaskStoreError("the task store of user \"" + user + "\" is refused");
    }
    detail::cleanUpBeforeCreate(*folder);
    detail::Record record;
    record.created = detail::nowSeconds();
    detail::noteCreator(record);
    for (int attempt = 0; attempt < kIdAttempts; ++attempt) {
        std::string id = detail::newTaskId();
        if (id.empty()) {
            break;
        }
        UniqueFd lock = detail::createRecordLock(*folder, id);
        if (!lock.valid()) {
            if (errno == EEXIST) {
                continue;
            }
            break;
        }
        if (detail::writeRecord(*folder, id, record)) {
            return id;
        }
        detail::removeName(folder->fd.get(), detail::lockFileName(id));
        break;
    }
    throw TaskStoreError("cannot create a task record for user \"" + user + "\"");
}

}  // namespace

// Nobody else may write or remove the record while the update lock is held, so this copy
// stays what the store holds, plus the changes that finish() writes.
struct Task::Held {
    detail::Record record;
    bool changed = false;
};

Task::Task(const char* user, const char* id, Existing)
    : user_(orEmpty(user)), id_(orEmpty(id)), properties_(Json::objectValue), updateLockFd_(-1) {}

Task::Task(const char* user, const char* id) : Task(user, id, Existing{}) {
    if (id == nullptr) {
        id_ = createRecord(user_);
    } else {
        reload();
    }
}

Task::~Task() {
    // An update that ends without finish() still stores what it changed.
    if (held_ && held_->changed) {
        if (std::optional<UserFolder> folder = openFolderFor(user_, id_)) {
            detail::writeRecord(*folder, id_, held_->record);
        }
    }
    detail::releaseLock(updateLockFd_);
}

std::string Task::getTaskId() const { return id_; }

std::string Task::getUser() const { return user_; }

bool Task::setProperty(const char* name, const Json::Value& value) {
    if (name == nullptr || *name == '\0') {
        return false;
    }
    const auto setIt = [&](detail::Record& record) {
        record.properties[name] = value;
        return true;
    };
    if (held_) {
        held_->changed = setIt(held_->record);
        properties_ = held_->record.properties;
        return true;
    }
    const std::optional<detail::Record> written = updateRecord(user_, id_, setIt);
    if (!written) {
        return false;
    }
    properties_ = written->properties;
    return true;
}

Json::Value Task::getProperty(const char* name) const {
    if (name == nullptr) {
        return Json::Value();
    }
    return properties_.get(name, Json::Value());
}

bool Task::reload() {
    // Nobody else can have changed the record meanwhile; the copy holds this update's changes.
    if (held_) {
        properties_ = held_->record.properties;
        return true;
    }
    // A copy of a record that is gone would pass for its data: forget it first.
    properties_ = Json::Value(Json::objectValue);
    seenRead_ = false;
    seenFinished_ = false;
    std::optional<UserFolder> folder = openFolderFor(user_, id_);
    if (!folder) {
        return false;
    }
    std::optional<detail::Record> record = detail::readRecord(folder->fd.get(), id_);
    if (!record) {
        return false;
    }
    properties_ = record->properties;
    seenRead_ = record->resultRead;
    seenFinished_ = record->finished;
    return true;
}

bool Task::beginUpdate() {
    if (updateLockFd_ >= 0) {
        return true;
    }
    std::optional<UserFolder> folder = openFolderFor(user_, id_);
    if (!folder) {
        return false;
    }
    UniqueFd lock = detail::lockRecord(folder->fd.get(), id_, true);
    if (!lock.valid()) {
        return false;
    }
    // Under the lock, so that a read-modify-write between here and finish() is whole.
    std::optional<detail::Record> record = detail::readRecord(folder->fd.get(), id_);
    if (!record) {
        return false;
    }
    properties_ = record->properties;
    held_ = std::make_unique<Held>(Held{std::move(*record)});
    updateLockFd_ = lock.release();
    return true;
}

bool Task::finish(bool removeNow) {
    seenRead_ = seenRead_ && !removeNow;
    seenFinished_ = false;
    bool done = false;
    if (std::optional<UserFolder> folder = openFolderFor(user_, id_)) {
        WriterLock lock(folder->fd.get(), id_, updateLockFd_);
        const int dirFd = folder->fd.get();
        if (lock.held() && removeNow) {
            const bool finished = held_ ? held_->record.finished : storedAsFinished(dirFd, id_);
            done = detail::removeRecordFiles(dirFd, id_, finished);
        } else if (lock.held()) {
            std::optional<detail::Record> record =
                held_ ? std::optional<detail::Record>(std::move(held_->record))
                      : detail::readRecord(folder->fd.get(), id_);
            std::optional<detail::FinishCount> counted;
            if (record && !record->finished) {
                const timespec now = detail::nowPrecise();
                record->finished = true;
                record->finishedAt = static_cast<std::int64_t>(now.tv_sec);
                record->finishedNanos = static_cast<std::int64_t>(now.tv_nsec);
                counted.emplace(*folder);
            }
            done = record && detail::writeRecord(*folder, id_, *record);
            if (counted && !done) {
                counted->cancel();
            }
            if (done) {
                properties_ = record->properties;
            }
        }
    }
    held_.reset();
    detail::releaseLock(updateLockFd_);
    return done;
}

bool Task::markResultRead() {
    // Polls after the first answer cost no write.
    const auto markIt = [](detail::Record& record) {
        const bool unread = !record.resultRead;
        record.resultRead = true;
        return unread;
    };
    if (held_) {
        held_->changed = markIt(held_->record) || held_->changed;
        return true;
    }
    // Every poll after the first answer would otherwise take the lock and read the record again.
    if (seenRead_) {
        return true;
    }
    seenRead_ = updateRecord(user_, id_, markIt).has_value();
    return seenRead_;
}

bool Task::isFinished() const {
    // A status or stop asks right after its lookup, which read the record a moment before.
    if (seenFinished_) {
        return true;
    }
    std::optional<UserFolder> folder = openFolderFor(user_, id_);
    if (!folder) {
        return false;
    }
    std::optional<detail::Record> record = detail::readRecord(folder->fd.get(), id_);
    return record && record->finished;
}

bool Task::remove() {
    seenRead_ = false;
    seenFinished_ = false;
    bool removed = false;
    if (std::optional<UserFolder> folder = openFolderFor(user_, id_)) {
        WriterLock lock(folder->fd.get(), id_, updateLockFd_);
        if (lock.held() || lock.lockFileMissing()) {
            const int dirFd = folder->fd.get();
            const bool finished = held_ ? held_->record.finished : storedAsFinished(dirFd, id_);
            removed = detail::removeRecordFiles(dirFd, id_, finished);
        }
    }
    held_.reset();
    detail::releaseLock(updateLockFd_);
    return removed;
}

}  // namespace KRT
