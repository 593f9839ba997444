#include "worker_settings.h"

#include <linux/ioprio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace corx {

namespace {

constexpr int kDefaultUserCap = 16;
constexpr int kMaxCap = 1024;
constexpr int kDefaultWorkerLimit = 256;
constexpr int kMaxWorkerLimit = 4096;
constexpr int kDefaultNice = 10;
constexpr int kMaxNice = 19;
constexpr int kLowestBestEffortLevel = 7;

// A decimal number from min to max; anything else counts as unset.
int NumberSetting(const char* name, int min, int max, int fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    long value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || value > max) {
            return fallback;
        }
        value = value * 10 + (*c - '0');
    }
    return value >= min && value <= max ? static_cast<int>(value) : fallback;
}

int CpusOnline() {
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    return cpus < 1 ? 1 : cpus > kMaxCap ? kMaxCap : static_cast<int>(cpus);
}

// "idle", or a best-effort level from 0 (highest) to 7 (lowest).
IoPriority IoSetting() {
    const char* text = std::getenv("ZUVO_WORKER_IOPRIO");
    if (text != nullptr && std::strcmp(text, "idle") == 0) {
        return {IOPRIO_CLASS_IDLE, 0};
    }
    const int level =
        NumberSetting("ZUVO_WORKER_IOPRIO", 0, kLowestBestEffortLevel, kLowestBestEffortLevel);
    return {IOPRIO_CLASS_BE, level};
}

}  // namespace

WorkerSettings ReadWorkerSettings() {
    WorkerSettings settings{};
    settings.userCap = NumberSetting("ZUVO_WORKER_CAP", 1, kMaxCap, kDefaultUserCap);
    settings.machineCap = NumberSetting("ZUVO_MACHINE_CAP", 1, kMaxCap, CpusOnline());
    settings.workerLimit =
        NumberSetting("ZUVO_WORKER_LIMIT", 1, kMaxWorkerLimit, kDefaultWorkerLimit);
    settings.nice = NumberSetting("ZUVO_WORKER_NICE", 0, kMaxNice, kDefaultNice);
    settings.io = IoSetting();
    return settings;
}

}  // namespace corx
