/*
 * Waits until task records on disk say they are finished, with inotify as the wake-up and the
 * record's own JSON as the proof. StoreWatch watches a whole folder and keeps the ids it saw
 * finish in finished_, across waits; RecordWatch watches a single lock file for the length of one
 * wait. Both poll for at most 100 ms at a time and then look at records again, StoreWatch after a
 * quiet slice and RecordWatch after each, so a missed event costs a delay and not the result.
 */
#include "store_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bench {

namespace {

constexpr std::size_t kIdLength = 32;

// A file that does not open gives empty text here and no error; ParseEnvelope decides what that
// means.
Json::Value ReadRecord(const std::string& folder, const std::string& id) {
    std::ifstream in(folder + "/" + id + ".json");
    std::ostringstream text;
    text << in.rdbuf();
    return ParseEnvelope(text.str());
}

}  // namespace

StoreWatch::StoreWatch(std::string userFolder)
    : folder_(std::move(userFolder)), inotify_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    // Only renames into the folder raise events. The descriptor is non-blocking because Drain
    // reads until nothing is left.
    if (inotify_ < 0 || inotify_add_watch(inotify_, folder_.c_str(), IN_MOVED_TO) < 0) {
        throw std::runtime_error("cannot watch " + folder_ + ": " + std::strerror(errno));
    }
}

StoreWatch::~StoreWatch() { close(inotify_); }

bool StoreWatch::IsFinished(const std::string& id) const {
    return ReadRecord(folder_, id).get("finished", false).asBool();
}

int StoreWatch::WorkerPid(const std::string& id) const {
    return ReadRecord(folder_, id)["properties"]["data"].get("pid", -1).asInt();
}

// Records are renamed into place whole, so a rename onto "ID.json" is the moment to look.
void StoreWatch::Drain() {
    alignas(inotify_event) char buffer[65536];
    for (;;) {
        const ssize_t got = read(inotify_, buffer, sizeof buffer);
        // An empty queue makes the read fail with EAGAIN, which is the usual way out.
        if (got <= 0) {
            return;
        }
        for (char* at = buffer; at < buffer + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            // The length counts the null padding after the name, so it gives the step to the next
            // event, while the string below stops at the first null.
            at += sizeof(inotify_event) + event->len;
            const std::string name = event->len > 0 ? event->name : "";
            if (name.size() == kIdLength + 5 && name.compare(kIdLength, 5, ".json") == 0) {
                const std::string id = name.substr(0, kIdLength);
                // Known ids skip the file read; a record renamed while still unfinished is looked
                // at again on its next rename.
                if (finished_.count(id) == 0 && IsFinished(id)) {
                    finished_.insert(id);
                }
            }
        }
    }
}

Clock::time_point StoreWatch::WaitFinished(const std::set<std::string>& ids, double limitSeconds) {
    const Clock::time_point deadline =
        Clock::now() +
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limitSeconds));
    // Events alone miss records that finished before the watch existed, so each id not yet known
    // is also read once. The watch is already up, so a rename after that read still queues an
    // event.
    Drain();
    std::set<std::string> pending;
    for (const std::string& id : ids) {
        if (finished_.count(id) == 0 && !IsFinished(id)) {
            pending.insert(id);
        }
    }
    while (!pending.empty()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            throw std::runtime_error(std::to_string(pending.size()) + " tasks never finished");
        }
        pollfd entry{inotify_, POLLIN, 0};
        // With 250 ms left this waits up to 100 ms, with 40 ms left up to 40, so the deadline is
        // kept.
        if (poll(&entry, 1, static_cast<int>(std::min<long>(left.count(), 100))) == 0) {
            // Quiet for a while: look again in case the event queue overflowed.
            for (const std::string& id : pending) {
                if (IsFinished(id)) {
                    finished_.insert(id);
                }
            }
        }
        Drain();
        for (auto it = pending.begin(); it != pending.end();) {
            it = finished_.count(*it) != 0 ? pending.erase(it) : std::next(it);
        }
    }
    return Clock::now();
}

RecordWatch::RecordWatch() : inotify_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (inotify_ < 0) {
        throw std::runtime_error(std::string("inotify: ") + std::strerror(errno));
    }
}

RecordWatch::~RecordWatch() { close(inotify_); }

Clock::time_point RecordWatch::WaitFinished(const std::string& userFolder, const std::string& id,
                                            double limitSeconds) {
    const Clock::time_point deadline =
        Clock::now() +
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limitSeconds));
    const std::string lock = userFolder + "/" + id + ".lock";
    // The watch must precede the first read of the record: a writer that finishes in between then
    // still wakes the poll.
    const int watch = inotify_add_watch(inotify_, lock.c_str(), IN_CLOSE_NOWRITE | IN_ATTRIB);
    if (watch < 0) {
        throw std::runtime_error("cannot watch " + lock + ": " + std::strerror(errno));
    }
    alignas(inotify_event) char buffer[4096];
    while (!ReadRecord(userFolder, id).get("finished", false).asBool()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            inotify_rm_watch(inotify_, watch);
            throw std::runtime_error("task " + id + " never finished");
        }
        pollfd entry{inotify_, POLLIN, 0};
        poll(&entry, 1, static_cast<int>(std::min<long>(left.count(), 100)));
        // What the events say does not matter, but left unread they would make the next poll
        // return at once.
        while (read(inotify_, buffer, sizeof buffer) > 0) {
        }
    }
    // Taken before the watch is removed, so that the removal does not count in the time.
    const Clock::time_point seen = Clock::now();
    inotify_rm_watch(inotify_, watch);
    return seen;
}

}  // namespace bench
