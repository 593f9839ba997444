// When the clean-up sweeps a whole folder. The sweep reads every record, so a
// small store is swept on every call, a large one at most once per interval.
#include "store_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace KRT::detail {

namespace {

// Records from which a store counts as large (a sweep of this many takes about 0.4 ms).
constexpr std::size_t kLargeStoreRecords = 32;
constexpr std::int64_t kLargeStoreIntervalSeconds = 10;
// Its mtime is the last sweep of a large store; a small store has none.
constexpr const char* kMarkerName = ".last-sweep";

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
