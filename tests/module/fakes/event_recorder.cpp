/*
 * Keeps an ordered log of events that a test process and its forked children write together. The
 * log lives in an anonymous shared mapping made before main, so a child's entries are visible to
 * the parent. Writers reserve their bytes through an atomic counter and then copy the entry in;
 * readers walk the entries from the start and return copies. Read or clear the log once the
 * writers are done, because an entry is counted before its bytes are filled in.
 */
#include "platform_fakes.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

namespace fakes {
namespace {

constexpr std::size_t kLogBytes = 4 * 1024 * 1024;

// Each entry is a 32-bit length followed by that many bytes of text.
struct SharedLog {
    // Offset of the next free byte in bytes. It can pass the end, since Record adds to it before
    // checking for room.
    std::atomic<std::size_t> used;
    char bytes[kLogBytes - sizeof(std::atomic<std::size_t>)];
};
// An atomic that is not lock-free may use a lock in each process's own memory, which would not
// exclude the other processes.
static_assert(std::atomic<std::size_t>::is_always_lock_free,
              "the counter is shared across processes");

SharedLog& Log() {
    static SharedLog* log = [] {
        void* memory = mmap(nullptr, sizeof(SharedLog), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) {
            throw std::system_error(errno, std::generic_category(), "mmap event log");
        }
        return new (memory) SharedLog{};
    }();
    return *log;
}

// Mapped at start-up so that every later fork shares it.
[[maybe_unused]] const SharedLog& startupLog = Log();

}  // namespace

void Record(const std::string& line) {
    SharedLog& log = Log();
    const std::uint32_t length = static_cast<std::uint32_t>(line.size());
    const std::size_t need = sizeof(length) + line.size();
    // One atomic step reserves the length and the text, so two writers get separate ranges. "fork"
    // takes 4 + 4 bytes: from offset 0, the next entry starts at 8.
    const std::size_t start = log.used.fetch_add(need);
    if (start + need > sizeof(log.bytes)) {
        std::fputs("platform fakes: event log full\n", stderr);
        std::abort();
    }
    std::memcpy(log.bytes + start, &length, sizeof(length));
    std::memcpy(log.bytes + start + sizeof(length), line.data(), line.size());
}

std::vector<std::string> RecordedEvents() {
    const SharedLog& log = Log();
    // A child that overflowed the log leaves the counter past its end.
    const std::size_t used = std::min(log.used.load(), sizeof(log.bytes));
    std::vector<std::string> events;
    std::size_t offset = 0;
    while (offset + sizeof(std::uint32_t) <= used) {
        std::uint32_t length = 0;
        std::memcpy(&length, log.bytes + offset, sizeof(length));
        offset += sizeof(length);
        // An entry cut off by the end of the log is dropped rather than read past it.
        if (offset + length > used) {
            break;
        }
        events.emplace_back(log.bytes + offset, length);
        offset += length;
    }
    return events;
}

// Only the counter goes back to zero; old bytes stay until later entries overwrite them. A child
// that is still running would write into the new log.
void ClearEvents() { Log().used.store(0); }

bool HasEvent(const std::string& exact) {
    for (const std::string& event : RecordedEvents()) {
        if (event == exact) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> EventsWithPrefix(const std::string& prefix) {
    std::vector<std::string> matching;
    for (const std::string& event : RecordedEvents()) {
        // An event shorter than the prefix compares unequal, so it needs no length check.
        if (event.compare(0, prefix.size(), prefix) == 0) {
            matching.push_back(event);
        }
    }
    return matching;
}

}  // namespace fakes
