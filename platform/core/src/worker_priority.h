// The worker's lower CPU and I/O priority, which the tools it starts inherit.
#pragma once

#include "worker_settings.h"

namespace corx {

// Best effort: a worker that may not lower its nice value keeps the higher one.
void LowerWorkerPriority(const WorkerSettings& settings);

}  // namespace corx
