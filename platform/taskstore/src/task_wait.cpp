#include "krt_task.h"

#include "store_internal.h"

#include <poll.h>
#include <sys/inotify.h>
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
constexpr std::uint32_t kFolderEvents =
    IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_CREATE | IN_ONLYDIR;

enum class State { Ready, Waiting, Gone };
enum class Pause { Woken, Interrupted };

State look(KRT::Task& task, const char* property, const char* key) {
    if (!task.reload()) {
        return State::Gone;
    }
    Json::Value value = task.getProperty(property);
    bool ready = key == nullptr ? !value.isNull() : value.isObject() && value.isMember(key);
    return ready ? State::Ready : State::Waiting;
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

// Wakes on a change of the task's record; without inotify, every millisecond.
// Changes of other records are passed over: many workers starting at once
// would otherwise each reload their own record on every write of the others.
class FolderWatch {
public:
    explicit FolderWatch(const KRT::Task& task)
        : recordName_(KRT::detail::recordFileName(task.getTaskId())) {
        std::optional<KRT::detail::UserFolder> folder = KRT::detail::openUserFolder(task.getUser());
        const int inotify = folder ? ThreadInotify() : -1;
        if (inotify < 0) {
            return;
        }
        // Through the open descriptor, so the watch is on the folder that was verified.
        std::string path = "/proc/self/fd/" + std::to_string(folder->fd.get());
        watch_ = inotify_add_watch(inotify, path.c_str(), kFolderEvents);
        if (watch_ >= 0) {
            fd_ = inotify;
            drain();
        }
    }
    ~FolderWatch() {
        if (watch_ >= 0) {
            inotify_rm_watch(fd_, watch_);
        }
    }
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    Pause pause(int waitMs) {
        if (watch_ < 0) {
            timespec step{0, 1000000};
            return nanosleep(&step, nullptr) == 0 ? Pause::Woken : Pause::Interrupted;
        }
        Clock::time_point end = Clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            pollfd entry{fd_, POLLIN, 0};
            int rc = poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (rc < 0 && errno == EINTR) {
                return Pause::Interrupted;
            }
            if (rc <= 0 || drain()) {
                return Pause::Woken;
            }
        }
    }

private:
    // True when an event concerns the record (or some were lost). Also
    // discards what earlier waits of this thread left queued.
    bool drain() {
        alignas(inotify_event) char buffer[4096];
        bool concerned = false;
        ssize_t got;
        while ((got = ::read(fd_, buffer, sizeof buffer)) > 0) {
            for (char* at = buffer; at < buffer + got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                at += sizeof(inotify_event) + event->len;
                concerned = concerned || (event->mask & IN_Q_OVERFLOW) != 0 ||
                            (event->len > 0 && recordName_ == event->name);
            }
        }
        return concerned;
    }

    std::string recordName_;
    int fd_ = -1;
    int watch_ = -1;
};

int waitFor(KRT::Task* task, const char* property, const char* key, int limitSeconds) {
    if (task == nullptr || property == nullptr) {
        return 0;
    }
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(std::max(limitSeconds, 0));
    // Most waits find the record ready at once; closing a watch costs milliseconds.
    State first = look(*task, property, key);
    if (first != State::Waiting) {
        return first == State::Ready ? 1 : 0;
    }
    // The watch exists before the next look, so a change just after it still wakes the wait.
    FolderWatch watch(*task);
    for (;;) {
        State state = look(*task, property, key);
        if (state != State::Waiting) {
            return state == State::Ready ? 1 : 0;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return 0;
        }
        int waitMs = static_cast<int>(std::min<std::int64_t>(left.count(), kSafetyPollMs));
        if (watch.pause(waitMs) == Pause::Interrupted) {
            return look(*task, property, key) == State::Ready ? 1 : 0;
        }
    }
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
