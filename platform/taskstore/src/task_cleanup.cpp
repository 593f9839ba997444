#include "krt_task.h"

#include "store_internal.h"
#include "zuvo_posix/process_start.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace KRT::detail {

namespace {

constexpr std::int64_t kStrayAgeSeconds = 60;
constexpr std::int64_t kUnstartedAgeSeconds = 120;

enum class Verdict { Remove, KeepFinished, Keep };

struct FolderListing {
    std::vector<std::string> recordIds;
    std::vector<std::string> strays;  // temporary files and lock files without a record
    bool complete = false;            // false when the folder could not be read to its end
};

bool hasSuffix(const std::string& name, const std::string& suffix, std::string& stem) {
    if (name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    stem = name.substr(0, name.size() - suffix.size());
    return true;
}

FolderListing listFolder(int dirFd) {
    FolderListing listing;
    int ownFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = ownFd >= 0 ? fdopendir(ownFd) : nullptr;
    if (dir == nullptr) {
        if (ownFd >= 0) {
            ::close(ownFd);
        }
        return listing;
    }
    std::set<std::string> records;
    std::vector<std::string> locks;
    errno = 0;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        std::string id;
        if (hasSuffix(name, ".json", id) && isValidTaskId(id)) {
            records.insert(id);
        } else if (hasSuffix(name, ".lock", id) && isValidTaskId(id)) {
            locks.push_back(id);
        } else if (isTempFileName(name)) {
            listing.strays.push_back(name);
        }
    }
    listing.complete = errno == 0;
    closedir(dir);
    for (const std::string& id : locks) {
        if (records.count(id) == 0) {
            listing.strays.push_back(lockFileName(id));
        }
    }
    listing.recordIds.assign(records.begin(), records.end());
    return listing;
}

bool removeIfStale(int dirFd, const std::string& name, std::int64_t now) {
    struct stat st {};
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        now - st.st_mtime <= kStrayAgeSeconds) {
        return false;
    }
    return removeName(dirFd, name);
}

int recordedPid(const Record& record) {
    const Json::Value& data = record.properties["data"];
    if (!data.isObject() || !data["pid"].isInt()) {
        return -1;
    }
    return data["pid"].asInt();
}

// A worker leads its own process group, so a reused pid of a stranger rarely passes; one of the
// user's own group leaders (another of her workers) does, unless the record's worker start time
// (the property "worker", which "stop" trusts too) tells the process that holds the pid now apart.
bool workerAlive(pid_t pid, const Record& record) {
    if (pid <= 0 || getpgid(pid) != pid || kill(pid, 0) != 0) {
        return false;
    }
    const Json::Value& worker = record.properties["worker"];
    if (pid != recordedPid(record) || !worker.isObject() || !worker["start"].isUInt64()) {
        return true;
    }
    std::uint64_t start = 0;
    switch (zuvo::posix::LookUpProcess(pid, start)) {
        case zuvo::posix::ProcessLook::Running:
            return start == worker["start"].asUInt64();
        case zuvo::posix::ProcessLook::Gone:
            return false;
        case zuvo::posix::ProcessLook::Unknown:
            break;
    }
    return true;
}

Verdict judge(const Record& record, bool isRequested, const SweepRequest& request, std::int64_t now,
              std::int64_t grace) {
    if (record.finished) {
        bool removable = (isRequested && request.force) || now - record.finishedAt > grace;
        return removable ? Verdict::Remove : Verdict::KeepFinished;
    }
    int pid = isRequested && request.pid > 0 ? request.pid : recordedPid(record);
    if (pid > 0) {
        return workerAlive(pid, record) ? Verdict::Keep : Verdict::Remove;
    }
    return now - record.created > kUnstartedAgeSeconds ? Verdict::Remove : Verdict::Keep;
}

// Decides and removes under the record's lock; a record that a writer holds is left for later.
std::optional<Verdict> sweepRecord(int dirFd, const std::string& id, const SweepRequest& request,
                                   std::int64_t now, std::int64_t grace, Record& record) {
    // Records are replaced whole, so one kept (most are) needs no lock to be judged.
    if (std::optional<Record> seen = readRecord(dirFd, id)) {
        Verdict verdict = judge(*seen, id == request.taskId, request, now, grace);
        if (verdict != Verdict::Remove) {
            record = std::move(*seen);
            return verdict;
        }
    }
    UniqueFd lock = lockRecord(dirFd, id, false);
    if (!lock.valid()) {
        if (errno == ENOENT) {
            removeIfStale(dirFd, recordFileName(id), now);
        }
        return std::nullopt;
    }
    std::optional<Record> read = readRecord(dirFd, id);
    if (!read) {
        if (removeIfStale(dirFd, recordFileName(id), now)) {
            removeName(dirFd, lockFileName(id));
        }
        return std::nullopt;
    }
    record = std::move(*read);
    Verdict verdict = judge(record, id == request.taskId, request, now, grace);
    if (verdict == Verdict::Remove && !removeRecordFiles(dirFd, id, record.finished)) {
        return std::nullopt;
    }
    return verdict;
}

// A finished task as the cap sees it: those that sort first make room first.
struct FinishedTask {
    bool unread;
    std::int64_t finishedAt;
    std::int64_t finishedNanos;
    std::string id;

    bool operator<(const FinishedTask& other) const {
        return std::tie(unread, finishedAt, finishedNanos, id) <
               std::tie(other.unread, other.finishedAt, other.finishedNanos, other.id);
    }
};

// How many of the finished tasks, sorted, go: those past the cap, and read results after them up
// to a tenth of the cap, so that the creates that follow find room without reading the folder
// again. An unread result never goes before the cap needs its room.
std::size_t finishedToRemove(const std::vector<FinishedTask>& sorted, std::size_t cap) {
    if (sorted.size() <= cap) {
        return 0;
    }
    const std::size_t excess = sorted.size() - cap;
    std::size_t count = excess;
    while (count < sorted.size() && count < excess + cap / 10 && !sorted[count].unread) {
        ++count;
    }
    return count;
}

bool removeFinished(int dirFd, const std::string& id) {
    UniqueFd lock = lockRecord(dirFd, id, false);
    if (!lock.valid()) {
        return false;
    }
    std::optional<Record> record = readRecord(dirFd, id);
    return record && record->finished && removeRecordFiles(dirFd, id, true);
}

}  // namespace

bool workerHasEnded(const Record& record) {
    const int pid = recordedPid(record);
    return !record.finished && pid > 0 && !workerAlive(pid, record);
}

int sweepStore(const UserFolder& folder, const SweepRequest& request, bool countFinished) {
    int dirFd = folder.fd.get();
    // Before anything is read, so that any change made meanwhile voids the mark of this sweep.
    const std::optional<timespec> stamp = folderStamp(dirFd);
    // Before the listing, so that every task finishing from here on adds to the new count.
    const std::uint64_t counting = startCounting(folder, countFinished);
    std::int64_t now = nowSeconds();
    std::int64_t grace = graceSeconds();
    FolderListing listing = listFolder(dirFd);
    for (const std::string& name : listing.strays) {
        removeIfStale(dirFd, name, now);
    }
    int removed = 0;
    bool everyRecordJudged = listing.complete;
    std::vector<FinishedTask> finished;
    bool anyUnfinished = false;
    for (const std::string& id : listing.recordIds) {
        Record record;
        std::optional<Verdict> verdict = sweepRecord(dirFd, id, request, now, grace, record);
        if (!verdict) {
            everyRecordJudged = false;
        } else if (verdict == Verdict::Remove) {
            ++removed;
        } else if (verdict == Verdict::Keep) {
            anyUnfinished = true;
        } else {
            finished.push_back(
                FinishedTask{!record.resultRead, record.finishedAt, record.finishedNanos, id});
        }
    }
    std::size_t finishedLeft = finished.size();
    // Only a finished task's grace can come due by itself; a worker may end at any moment.
    if (stamp && everyRecordJudged && removed == 0 && !anyUnfinished && listing.strays.empty() &&
        finished.size() <= finishedTaskCap()) {
        std::int64_t firstFinish = now;
        for (const FinishedTask& task : finished) {
            firstFinish = std::min(firstFinish, task.finishedAt);
        }
        noteNothingDue(folder, *stamp, firstFinish + grace + 1);
    }
    if (finished.size() > finishedTaskCap()) {
        std::sort(finished.begin(), finished.end());
        const std::size_t toRemove = finishedToRemove(finished, finishedTaskCap());
        for (std::size_t i = 0; i < toRemove; ++i) {
            if (removeFinished(dirFd, finished[i].id)) {
                ++removed;
                --finishedLeft;
            }
        }
    }
    endCounting(dirFd, counting,
                everyRecordJudged ? std::optional<std::size_t>(finishedLeft) : std::nullopt);
    noteSweep(folder, listing.recordIds.size() - static_cast<std::size_t>(removed));
    return removed;
}

int cleanUpBeforeCreate(const UserFolder& folder) {
    int dirFd = folder.fd.get();
    if (sweepNotDue(dirFd)) {
        return 0;
    }
    if (claimSweep(dirFd)) {
        return sweepStore(folder, SweepRequest{}, true);
    }
    // Only finished tasks are the cap's to remove, so a create sweeps when their count may be
    // past it; the rest waits for the next due sweep. Until a sweep has counted them, a folder
    // of no more records than the cap cannot hold more finished ones.
    const std::size_t cap = finishedTaskCap();
    const std::optional<std::size_t> finished = finishedTaskBound(dirFd);
    if (finished ? *finished > cap : holdsMoreRecordsThan(dirFd, cap)) {
        return sweepStore(folder, SweepRequest{}, true);
    }
    return 0;
}

}  // namespace KRT::detail

int VlbLibRemoveFinishedTask(KRT::Task* task, int pid, bool force) {
    using namespace KRT::detail;
    std::string user;
    if (task != nullptr) {
        user = task->getUser();
    } else if (std::optional<Account> account = findAccount(geteuid())) {
        user = account->name;
    }
    // Without a task the caller has nothing to clean before its folder exists, and makes none.
    if (task == nullptr && isUserFolderMissing(user)) {
        return 0;
    }
    std::optional<UserFolder> folder = openUserFolder(user);
    if (!folder) {
        return -1;
    }
    SweepRequest request;
    if (task != nullptr) {
        request = SweepRequest{task->getTaskId(), pid, force};
    }
    // A forced removal of the task asked about is due at once.
    if (!request.force && sweepNotDue(folder->fd.get())) {
        return 0;
    }
    if (claimSweep(folder->fd.get())) {
        return sweepStore(*folder, request, false);
    }
    // Between sweeps of a large store, the policy still applies to the task asked about.
    if (!isValidTaskId(request.taskId)) {
        return 0;
    }
    Record record;
    std::optional<Verdict> verdict = sweepRecord(folder->fd.get(), request.taskId, request,
                                                 nowSeconds(), graceSeconds(), record);
    return verdict == Verdict::Remove ? 1 : 0;
}
