/*
 * Builds the worker's settings from environment variables, each number with its own range and a
 * default that stands in when the variable holds no number in that range.
 */
#include "worker_settings.h"

#include <linux/ioprio.h>

#include <cstdlib>
#include <cstring>

#include "zuvo_posix/number_setting.h"

namespace corx {

namespace {

using zuvo::posix::NumberSetting;

constexpr int kDefaultUserCap = 16;
constexpr int kMaxCap = 1024;
constexpr int kDefaultWorkerLimit = 256;
constexpr int kMaxWorkerLimit = 4096;
constexpr int kDefaultNice = 10;
constexpr int kMaxNice = 19;
constexpr int kLowestBestEffortLevel = 7;

// "idle", or a best-effort level from 0 (highest) to 7 (lowest).
IoPriority IoSetting() {
    const char* text = std::getenv("ZUVO_WORKER_IOPRIO");
    // Tested before the number: NumberSetting would count "idle" as unset and give level 7.
    if (text != nullptr && std::strcmp(text, "idle") == 0) {
        return {IOPRIO_CLASS_IDLE, 0};
    }
    // The lowest level is both maximum and fallback: 3 gives 3, while 9 or no value gives 7.
    const int level =
        NumberSetting("ZUVO_WORKER_IOPRIO", 0, kLowestBestEffortLevel, kLowestBestEffortLevel);
    return {IOPRIO_CLASS_BE, level};
}

}  // namespace

WorkerSettings ReadWorkerSettings() {
    WorkerSettings settings{};
    settings.userCap = NumberSetting("ZUVO_WORKER_CAP", 1, kMaxCap, kDefaultUserCap);
    settings.workerLimit =
        NumberSetting("ZUVO_WORKER_LIMIT", 1, kMaxWorkerLimit, kDefaultWorkerLimit);
    settings.nice = NumberSetting("ZUVO_WORKER_NICE", 0, kMaxNice, kDefaultNice);
    settings.io = IoSetting();
    return settings;
}

}  // namespace corx
