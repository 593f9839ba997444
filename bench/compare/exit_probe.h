// A process's own peak memory and CPU time, read from /proc at the moment it
// exits (a ptrace exit stop), so that neither the pages of whoever spawned it
// nor the work of its children counts, as they would in wait4's rusage.
#pragma once

#include "kit_names.h"

#include <optional>

namespace bench {

struct ExitFigures {
    long highWaterKiB = 0;  // VmHWM
    double cpuSeconds = 0;  // its own run time, its children's not included
    int mappedFiles = 0;    // distinct files in its maps: the program, its libraries, its data
    long minorFaults = 0;
};

struct ProbedRun {
    ProcessRun result;
    ExitFigures figures;
};

// For programs of little output: it is read once the program has ended.
ProbedRun RunProbed(const std::vector<std::string>& argv, const Environment& env);
// Attaches to a running process and waits for its end; nothing when it has already ended.
std::optional<ExitFigures> ProbeUntilExit(pid_t pid);

}  // namespace bench
