#include "krt_task.h"

#include "store_internal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using KRT::detail::UniqueFd;

constexpr int kSafetyPollMs = 100;
// A writer closing the lock file, or an unlink changing its link count.
constexpr std::uint32_t kLockFileEvents = IN_CLOSE_NOWRITE | IN_CLOSE_WRITE | IN_ATTRIB;

enum class State { Ready, Waiting, Never };
enum class Pause { Woken, Interrupted };

bool holds(const Json::Value& value, const char* key) {
    return key == nullptr ? !value.isNull() : value.isObject() && value.isMember(key);
}

// Whether a property the record lacks can still come: its creator writes the first data
// (the creator gone, nobody will), and a finished task gets none.
bool mayStillCome(const KRT::Task& task, const char* property) {
    std::optional<KRT::detail::UserFolder> folder = KRT::detail::openUserFolder(task.getUser());
    if (!folder) {
        return true;
    }
    const std::optional<KRT::detail::Record> record =
        KRT::detail::readRecord(folder->fd.get(), task.getTaskId());
    if (!record || record->properties.isMember(property)) {
        return true;
    }
    if (record->finished) {
        return false;
    }
    if (!KRT::detail::creatorHasEnded(*record)) {
        return true;
    }
    // Read again after the creator was seen gone: a write just before its end counts.
    const std::optional<KRT::detail::Record> last =
        KRT::detail::readRecord(folder->fd.get(), task.getTaskId());
    return last && last->properties.isMember(property);
}

State look(KRT::Task& task, const char* property, const char* key) {
    if (!task.reload()) {
        return State::Never;
    }
    const Json::Value value = task.getProperty(property);
    if (holds(value, key)) {
        return State::Ready;
    }
    // The property is written once, whole: one without the key never gains it.
    if (!value.isNull()) {
        return State::Never;
    }
    return mayStillCome(task, property) ? State::Waiting : State::Never;
}

// The connection whose close ends this process's waits for a finish, and the process it is of.
struct ClosedConnection {
    int fd = -1;
    pid_t owner = 0;
};
ClosedConnection gEndsWhenClosed;

int connectionEndingTheWait() {
    return gEndsWhenClosed.owner == getpid() ? gEndsWhenClosed.fd : -1;
}

// One inotify instance per thread of a process, kept for the next wait:
// closing an instance waits for a kernel grace period of up to tens of ms.
int ThreadInotify() {
    struct Instance {
        UniqueFd fd;
        pid_t owner = 0;
    };
    thread_local Instance instance;
    // A forked child must not share its parent's instance (or a descriptor it closed).
    if (instance.owner != getpid()) {
        instance.fd.release();
        instance.fd = UniqueFd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        instance.owner = getpid();
    }
    return instance.fd.get();
}

// Wakes when a writer of the task's record lets go of its lock file (writers open it
// read-only, and let go only once their write is in place) or the record is removed;
// without inotify or a lock file, every millisecond. The one file rather than the user's
// folder: adding a watch on a folder costs time in proportion to every name it has ever
// held, and each task leaves several behind.
class RecordWatch {
public:
    // `connection`, when not -1, ends a pause once the peer has closed it (POLLHUP: a peer that
    // only ended its sending is still there to read the answer).
    RecordWatch(const KRT::Task& task, int connection) : connection_(connection) {
        std::optional<KRT::detail::UserFolder> folder = KRT::detail::openUserFolder(task.getUser());
        if (!folder) {
            return;
        }
        lockFile_ =
            UniqueFd(openat(folder->fd.get(), KRT::detail::lockFileName(task.getTaskId()).c_str(),
                            O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        struct stat st {};
        if (!lockFile_.valid() || fstat(lockFile_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return;
        }
        const int inotify = ThreadInotify();
        if (inotify < 0) {
            return;
        }
        // Through the open descriptor, so the watch is on the file that was checked.
        std::string path = "/proc/self/fd/" + std::to_string(lockFile_.get());
        watch_ = inotify_add_watch(inotify, path.c_str(), kLockFileEvents);
        if (watch_ >= 0) {
            fd_ = inotify;
            drain();
        }
    }
    ~RecordWatch() {
        if (watch_ >= 0) {
            inotify_rm_watch(fd_, watch_);
        }
    }
    RecordWatch(const RecordWatch&) = delete;
    RecordWatch& operator=(const RecordWatch&) = delete;

    Pause pause(int waitMs) {
        if (watch_ < 0) {
            waitMs = 1;
        }
        Clock::time_point end = Clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            // Unused entries (-1) are skipped by poll.
            pollfd entries[2] = {{watch_ >= 0 ? fd_ : -1, POLLIN, 0}, {connection_, 0, 0}};
            int rc = poll(entries, 2, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if ((rc < 0 && errno == EINTR) || (entries[1].revents & (POLLHUP | POLLERR)) != 0) {
                return Pause::Interrupted;
            }
            if ((entries[1].revents & POLLNVAL) != 0) {
                connection_ = -1;  // not a descriptor of this process: no connection to watch
                continue;
            }
            if (rc <= 0 || watch_ < 0 || drain()) {
                return Pause::Woken;
            }
        }
    }

private:
    // True when an event is of this watch (or some were lost). Also discards
    // what earlier waits of this thread left queued.
    bool drain() {
        alignas(inotify_event) char buffer[4096];
        bool concerned = false;
        ssize_t got;
        while ((got = ::read(fd_, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                at += sizeof(inotify_event) + event->len;
                concerned = concerned || (event->mask & IN_Q_OVERFLOW) != 0 || event->wd == watch_;
            }
        }
        return concerned;
    }

    // Kept open while watched, so that the removal of the record shows as a change of links.
    UniqueFd lockFile_;
    int fd_ = -1;
    int watch_ = -1;
    int connection_;
};

// Looks until the state is settled, watching the record between looks, up to the deadline.
template <typename Look>
int waitUntil(const KRT::Task& task, Clock::time_point deadline, int connection, Look look) {
    // Most waits find the record ready at once; closing a watch costs milliseconds.
    State first = look();
    if (first != State::Waiting) {
        return first == State::Ready ? 1 : 0;
    }
    // The watch exists before the next look, so a change just after it still wakes the wait.
    RecordWatch watch(task, connection);
    for (;;) {
        State state = look();
        if (state != State::Waiting) {
            return state == State::Ready ? 1 : 0;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return 0;
        }
        int waitMs = static_cast<int>(std::min<std::int64_t>(left.count(), kSafetyPollMs));
        if (watch.pause(waitMs) == Pause::Interrupted) {
            return look() == State::Ready ? 1 : 0;
        }
    }
}

int waitFor(KRT::Task* task, const char* property, const char* key, int limitSeconds) {
    if (task == nullptr || property == nullptr) {
        return 0;
    }
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(std::max(limitSeconds, 0));
    return waitUntil(*task, deadline, -1, [&] { return look(*task, property, key); });
}

// The finished mark is the record's own, so one read of it answers; a record gone never finishes.
State lookFinished(const KRT::Task& task) {
    std::optional<KRT::detail::UserFolder> folder = KRT::detail::openUserFolder(task.getUser());
    if (!folder) {
        return State::Never;
    }
    const std::optional<KRT::detail::Record> record =
        KRT::detail::readRecord(folder->fd.get(), task.getTaskId());
    if (!record) {
        return State::Never;
    }
    if (record->finished) {
        return State::Ready;
    }
    // Looked at again within the safety poll, so a worker's death ends the wait soon after.
    return KRT::detail::workerHasEnded(*record) ? State::Never : State::Waiting;
}

}  // namespace

int WaitForTaskDataReady(KRT::Task* task, const char* property, int limitSeconds) {
    return waitFor(task, property, nullptr, limitSeconds);
}

int WaitForTaskDataKeyReady(KRT::Task* task, const char* property, const char* key,
                            int limitSeconds) {
    if (key == nullptr) {
        return 0;
    }
    return waitFor(task, property, key, limitSeconds);
}

int WaitForTaskFinished(KRT::Task* task, int limitMs) {
    if (task == nullptr) {
        return 0;
    }
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(limitMs, 0));
    return waitUntil(*task, deadline, connectionEndingTheWait(),
                     [task] { return lookFinished(*task); });
}

void WaitForTaskFinishedEndsWhenClosed(int connection) { gEndsWhenClosed = {connection, getpid()}; }
