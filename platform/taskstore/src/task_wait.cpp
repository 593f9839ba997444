#include "krt_task.h"

#include "store_internal.h"

#include <poll.h>
#include <sys/inotify.h>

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

// Wakes on any change in the user's folder; without inotify, every millisecond.
class FolderWatch {
public:
    explicit FolderWatch(const std::string& user) {
        std::optional<KRT::detail::UserFolder> folder = KRT::detail::openUserFolder(user);
        if (!folder) {
            return;
        }
        UniqueFd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        // Through the open descriptor, so the watch is on the folder that was verified.
        std::string path = "/proc/self/fd/" + std::to_string(folder->fd.get());
        if (watch.valid() && inotify_add_watch(watch.get(), path.c_str(), kFolderEvents) >= 0) {
            fd_ = std::move(watch);
        }
    }

    Pause pause(int waitMs) {
        if (!fd_.valid()) {
            timespec step{0, 1000000};
            return nanosleep(&step, nullptr) == 0 ? Pause::Woken : Pause::Interrupted;
        }
        pollfd entry{fd_.get(), POLLIN, 0};
        int rc = poll(&entry, 1, waitMs);
        if (rc < 0 && errno == EINTR) {
            return Pause::Interrupted;
        }
        drain();
        return Pause::Woken;
    }

private:
    void drain() {
        alignas(inotify_event) char buffer[4096];
        while (::read(fd_.get(), buffer, sizeof buffer) > 0) {
        }
    }

    UniqueFd fd_;
};

int waitFor(KRT::Task* task, const char* property, const char* key, int limitSeconds) {
    if (task == nullptr || property == nullptr) {
        return 0;
    }
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(std::max(limitSeconds, 0));
    // Watch before the first look, so that a change just after it still wakes the wait.
    FolderWatch watch(task->getUser());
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
