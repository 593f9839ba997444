// What a worker is doing, seen from outside: its record, where the kernel has
// it blocked, and whether its tool still runs.
#pragma once

#include <sys/types.h>

#include <string>

namespace reliability {

std::string WorkerPhase(pid_t worker, const std::string& recordPath);

}  // namespace reliability
