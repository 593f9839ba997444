// When the clean-up sweeps a whole folder. The sweep reads every record, so a
// small store is swept on every call, a large one at most once per interval.
#include "store_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

namespace KRT::detail {

namespace {

// Records from which a store counts as large (a sweep of this many takes about 0.4 ms).
constexpr std::size_t kLargeStoreRecords = 32;
constexpr std::int64_t kLargeStoreIntervalSeconds = 10;
// Its mtime is the last sweep of a large store; a small store has none.
constexpr const char* kMarkerName = ".last-sweep";

// What the last sweep left: nothing due before a time, as long as the folder has not changed.
constexpr const char* kDueName = ".sweep-due";
constexpr std::size_t kDueTextSize = 6 * 21;

struct DueMark {
    std::int64_t stampSeconds;
    std::int64_t stampNanos;
    std::int64_t due;
    std::int64_t grace;
    std::int64_t cap;
};

// A read that meets a write halfway gets a mix of two marks, which this tells apart.
std::int64_t checkOf(const DueMark& mark) {
    const std::uint64_t mixed = (static_cast<std::uint64_t>(mark.stampSeconds) * 31 +
                                 static_cast<std::uint64_t>(mark.stampNanos)) *
                                    31 +
                                static_cast<std::uint64_t>(mark.due) * 17 +
                                static_cast<std::uint64_t>(mark.grace) * 7 +
                                static_cast<std::uint64_t>(mark.cap);
    return static_cast<std::int64_t>(mixed & 0x7fffffffffffffffULL);
}

bool touchMarker(int dirFd) {
    return utimensat(dirFd, kMarkerName, nullptr, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

bool claimSweep(int dirFd) {
    struct stat st {};
    if (fstatat(dirFd, kMarkerName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        return true;
    }
    // The precise clock: a file's stamp may come from it and run ahead of time()'s second.
    std::int64_t age = static_cast<std::int64_t>(nowPrecise().tv_sec) - st.st_mtime;
    // A marker from the future (the clock went back) counts as stale.
    if (age >= 0 && age < kLargeStoreIntervalSeconds) {
        return false;
    }
    // Claimed at once, so that requests arriving during this sweep skip theirs.
    touchMarker(dirFd);
    return true;
}

void noteSweep(const UserFolder& folder, std::size_t recordsLeft) {
    int dirFd = folder.fd.get();
    if (recordsLeft < kLargeStoreRecords) {
        removeName(dirFd, kMarkerName);
        return;
    }
    if (touchMarker(dirFd) || errno != ENOENT) {
        return;
    }
    UniqueFd fd(
        openat(dirFd, kMarkerName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid()) {
        adoptNewFile(fd.get(), folder);
    }
}

std::optional<timespec> folderStamp(int dirFd) {
    struct stat st {};
    if (fstat(dirFd, &st) != 0) {
        return std::nullopt;
    }
    return st.st_mtim;
}

bool sweepNotDue(int dirFd) {
    const std::optional<timespec> stamp = folderStamp(dirFd);
    UniqueFd fd(openat(dirFd, kDueName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    char text[kDueTextSize + 1] = {};
    if (!stamp || !fd.valid() || pread(fd.get(), text, kDueTextSize, 0) != kDueTextSize) {
        return false;
    }
    DueMark mark{};
    std::int64_t check = -1;
    if (std::sscanf(text, "%" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64,
                    &mark.stampSeconds, &mark.stampNanos, &mark.due, &mark.grace, &mark.cap,
                    &check) != 6 ||
        check != checkOf(mark)) {
        return false;
    }
    return mark.stampSeconds == stamp->tv_sec && mark.stampNanos == stamp->tv_nsec &&
           mark.grace == graceSeconds() &&
           mark.cap == static_cast<std::int64_t>(finishedTaskCap()) && nowSeconds() < mark.due;
}

void noteNothingDue(const UserFolder& folder, const timespec& stamp, std::int64_t due) {
    // A change after the stamp must get another one: with whole-second stamps, or a clock's
    // tick that the stamp shares, it might not.
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (now.tv_sec <= stamp.tv_sec) {
        return;
    }
    const int dirFd = folder.fd.get();
    // Written in place: a new file would change the folder, and the mark with it.
    UniqueFd fd(openat(dirFd, kDueName, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid() && errno == ENOENT) {
        fd = UniqueFd(
            openat(dirFd, kDueName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.valid()) {
            adoptNewFile(fd.get(), folder);
        }
        return;
    }
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return;
    }
    const DueMark mark{static_cast<std::int64_t>(stamp.tv_sec),
                       static_cast<std::int64_t>(stamp.tv_nsec), due, graceSeconds(),
                       static_cast<std::int64_t>(finishedTaskCap())};
    char text[kDueTextSize + 1] = {};
    std::snprintf(text, sizeof text,
                  "%020" PRId64 " %020" PRId64 " %020" PRId64 " %020" PRId64 " %020" PRId64
                  " %020" PRId64 "\n",
                  mark.stampSeconds, mark.stampNanos, mark.due, mark.grace, mark.cap,
                  checkOf(mark));
    if (pwrite(fd.get(), text, kDueTextSize, 0) != static_cast<ssize_t>(kDueTextSize)) {
        ftruncate(fd.get(), 0);
    }
}

bool holdsMoreRecordsThan(int dirFd, std::size_t limit) {
    int ownFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = ownFd >= 0 ? fdopendir(ownFd) : nullptr;
    if (dir == nullptr) {
        if (ownFd >= 0) {
            ::close(ownFd);
        }
        return false;
    }
    std::size_t count = 0;
    const std::string suffix = ".json";
    while (count <= limit) {
        dirent* entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        std::string name = entry->d_name;
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            isValidTaskId(name.substr(0, name.size() - suffix.size()))) {
            ++count;
        }
    }
    closedir(dir);
    return count > limit;
}

}  // namespace KRT::detail
