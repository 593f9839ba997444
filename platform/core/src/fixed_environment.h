// The small fixed environments that workers and tools start with, so that nothing a web
// server handed to a request (its credentials above all) reaches them.
#pragma once

namespace corx {

// PATH and LC_ALL=C, for execve; a constant, safe to use between fork and exec.
char* const* ToolEnvironment();

// Leaves the process with PATH, LC_ALL=C and its ZUVO_* settings, and overwrites the bytes of
// the environment it had at exec: /proc/PID/environ shows those, not the current one.
void KeepOnlyWorkerEnvironment();

}  // namespace corx
