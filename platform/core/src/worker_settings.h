// The worker settings, read by the request before it forks, so that the
// worker keeps them whatever becomes of its environment.
#pragma once

namespace corx {

// The I/O class and level the worker and its tool run with (see ioprio_set).
struct IoPriority {
    int ioClass;
    int level;
};

struct WorkerSettings {
    int userCap;      // ZUVO_WORKER_CAP: running workers of one user
    int workerLimit;  // ZUVO_WORKER_LIMIT: workers of one user, running or queued
    int nice;         // ZUVO_WORKER_NICE
    IoPriority io;    // ZUVO_WORKER_IOPRIO
};

WorkerSettings ReadWorkerSettings();

}  // namespace corx
