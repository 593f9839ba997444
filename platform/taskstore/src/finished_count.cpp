// The number of finished tasks in a user's folder, kept by every finish and removal so that
// a create knows whether the cap has anything to remove without reading the folder. It is an
// upper bound, never below the true number: a finish adds one before its record is written
// and holds the count's lock until it is, a removal takes one away only after its unlink, so
// a process killed in between leaves the count high, which costs at most a full sweep.
//
// `.finished-count` holds "BASE ADDED SWEEP\n" in fixed-width fields, rewritten in place under
// its flock: the bound is BASE + ADDED, BASE dashes while no sweep has counted the folder.
// SWEEP is the token of a sweep that is counting: it moved the bound into BASE and zeroed
// ADDED before it listed the folder, finishes from then on add to ADDED, removals leave the
// count alone (their records may or may not be among those it counts), and at its end the
// records it kept plus ADDED become the new BASE, unless a later sweep took over meanwhile.
#include "store_internal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "zuvo_posix/file_lock.h"
#include "zuvo_posix/random_bytes.h"

namespace KRT::detail {

namespace {

constexpr const char* kFileName = ".finished-count";
constexpr std::size_t kNumberWidth = 20;
constexpr std::size_t kTokenWidth = 16;
constexpr std::size_t kTextSize = 2 * kNumberWidth + kTokenWidth + 3;
constexpr int kLockAttempts = 4;

struct CountState {
    std::optional<std::size_t> base;
    std::size_t added = 0;
    std::uint64_t sweep = 0;

    std::optional<std::size_t> bound() const {
        return base ? std::optional<std::size_t>(*base + added) : std::nullopt;
    }
};

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

UniqueFd openCountFile(int dirFd, int flags, const UserFolder* creator) {
    const int openFlags = flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    UniqueFd fd(openat(dirFd, kFileName, openFlags));
    if (fd.valid() || errno != ENOENT || creator == nullptr) {
        return fd;
    }
    fd = UniqueFd(openat(dirFd, kFileName, openFlags | O_CREAT | O_EXCL, 0600));
    if (fd.valid() && !adoptNewFile(fd.get(), *creator)) {
        removeName(dirFd, kFileName);
        return UniqueFd();
    }
    return fd;
}

// The count file locked as asked, once it is checked to be the one the name still gives: a
// finish that could not count unlinks the name, and a new file may take its place.
UniqueFd lockCountFile(int dirFd, int flags, int operation, const UserFolder* creator) {
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        UniqueFd fd = openCountFile(dirFd, flags, creator);
        struct stat own {};
        if (!fd.valid() || fstat(fd.get(), &own) != 0 || !S_ISREG(own.st_mode) ||
            !zuvo::posix::LockFile(fd.get(), operation)) {
            return UniqueFd();
        }
        struct stat named {};
        if (fstat(fd.get(), &own) == 0 && own.st_nlink == 1 &&
            fstatat(dirFd, kFileName, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(own, named)) {
            return fd;
        }
    }
    return UniqueFd();
}

bool parseField(const char* text, std::size_t width, int base, std::uint64_t& value) {
    value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const char c = text[i];
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        }
        if (digit < 0) {
            return false;
        }
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    }
    return true;
}

// An empty, torn or foreign file reads as a folder nobody has counted yet.
CountState readState(int fd) {
    char text[kTextSize + 1];
    const ssize_t length = pread(fd, text, sizeof text, 0);
    if (length != static_cast<ssize_t>(kTextSize) || text[kNumberWidth] != ' ' ||
        text[2 * kNumberWidth + 1] != ' ' || text[kTextSize - 1] != '\n') {
        return CountState{};
    }
    CountState state;
    std::uint64_t base = 0;
    std::uint64_t added = 0;
    if (!parseField(text + kNumberWidth + 1, kNumberWidth, 10, added) ||
        !parseField(text + 2 * kNumberWidth + 2, kTokenWidth, 16, state.sweep)) {
        return CountState{};
    }
    state.added = static_cast<std::size_t>(added);
    if (parseField(text, kNumberWidth, 10, base)) {
        state.base = static_cast<std::size_t>(base);
    } else if (std::string(text, kNumberWidth) != std::string(kNumberWidth, '-')) {
        return CountState{};
    }
    return state;
}

// No std::size_t has more digits than the field holds.
std::string zeroPadded(std::size_t value) {
    const std::string digits = std::to_string(value);
    return std::string(kNumberWidth - digits.size(), '0') + digits;
}

// One write of a fixed size, so that a count is never half old, half new; a short one
// leaves a count that reads as none.
bool writeState(int fd, const CountState& state) {
    char token[kTokenWidth + 1];
    std::snprintf(token, sizeof token, "%016" PRIx64, state.sweep);
    const std::string text =
        (state.base ? zeroPadded(*state.base) : std::string(kNumberWidth, '-')) + " " +
        zeroPadded(state.added) + " " + token + "\n";
    struct stat st {};
    if (text.size() != kTextSize || fstat(fd, &st) != 0 ||
        (st.st_size > static_cast<off_t>(kTextSize) &&
         ftruncate(fd, static_cast<off_t>(kTextSize)) != 0)) {
        return false;
    }
    return pwrite(fd, text.data(), kTextSize, 0) == static_cast<ssize_t>(kTextSize);
}

// The bound as it stands, folded into BASE.
CountState settled(const CountState& state) {
    CountState next;
    next.base = state.bound();
    next.sweep = state.sweep;
    return next;
}

}  // namespace

FinishCount::FinishCount(const UserFolder& folder) : dirFd_(folder.fd.get()) {
    lock_ = lockCountFile(dirFd_, O_RDWR, LOCK_EX, &folder);
    if (lock_.valid()) {
        CountState state = readState(lock_.get());
        ++state.added;
        if (writeState(lock_.get(), state)) {
            return;
        }
        lock_.reset();
    }
    // No count to add to: gone before the write and again after it, a count that a sweep
    // makes meanwhile is never trusted.
    removeName(dirFd_, kFileName);
}

void FinishCount::cancel() {
    if (lock_.valid()) {
        CountState state = readState(lock_.get());
        state.added = state.added > 0 ? state.added - 1 : 0;
        writeState(lock_.get(), state);
    }
}

FinishCount::~FinishCount() {
    if (!lock_.valid()) {
        removeName(dirFd_, kFileName);
    }
}

UniqueFd lockFinishedCount(int dirFd) { return lockCountFile(dirFd, O_RDWR, LOCK_EX, nullptr); }

void countFinishedRemoved(const UniqueFd& lock) {
    if (!lock.valid()) {
        return;
    }
    CountState state = readState(lock.get());
    if (state.sweep != 0 || !state.base) {
        return;
    }
    const std::size_t bound = *state.bound();
    CountState next;
    next.base = bound > 0 ? bound - 1 : 0;
    writeState(lock.get(), next);
}

std::uint64_t startCounting(const UserFolder& folder, bool always) {
    std::uint64_t token = 0;
    if (!zuvo::posix::RandomBytes(&token, sizeof token) || token == 0) {
        return 0;
    }
    UniqueFd lock = lockCountFile(folder.fd.get(), O_RDWR, LOCK_EX, &folder);
    if (!lock.valid()) {
        return 0;
    }
    const CountState state = readState(lock.get());
    // A token left set is a sweep still counting or one that died counting.
    if (!always && state.base && state.sweep == 0) {
        return 0;
    }
    CountState next = settled(state);
    next.sweep = token;
    return writeState(lock.get(), next) ? token : 0;
}

void endCounting(int dirFd, std::uint64_t token, std::optional<std::size_t> kept) {
    if (token == 0) {
        return;
    }
    UniqueFd lock = lockCountFile(dirFd, O_RDWR, LOCK_EX, nullptr);
    if (!lock.valid()) {
        return;
    }
    const CountState state = readState(lock.get());
    if (state.sweep != token) {
        return;
    }
    CountState next = settled(state);
    next.sweep = 0;
    if (kept) {
        next.base = *kept + state.added;
    }
    writeState(lock.get(), next);
}

std::optional<std::size_t> finishedTaskBound(int dirFd) {
    UniqueFd lock = lockCountFile(dirFd, O_RDONLY, LOCK_SH, nullptr);
    if (!lock.valid()) {
        return std::nullopt;
    }
    return readState(lock.get()).bound();
}

}  // namespace KRT::detail
