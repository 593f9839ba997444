// The core system library: background processes and tool streams.
#pragma once

#include <cstdio>

// Forks a detached child that leads a new process group (and session) before
// the call returns in either process. Returns the child's pid in the parent,
// 0 in the child, -1 with errno on failure. The child's standard streams are
// /dev/null; nobody needs to collect its exit status.
// At most ZUVO_WORKER_CAP (default 16) such children of one real uid run at
// once: each holds a flock on a slot file of TASK_ROOT/zuvo-workers-UID
// (ZUVO_TASK_ROOT, default /tmp) through descriptor 3, close-on-exec and its
// only other descriptor, for its whole life, so a slot frees the moment its
// child ends, even by SIGKILL. With every slot taken the call fails with
// EAGAIN; a slot folder that is a symlink, not the user's, or open to group
// or others fails it with EACCES.
// The child's environment is PATH, LC_ALL=C and the ZUVO_* settings, also in /proc/PID/environ.
int CORXProcFork();

// Non-zero when the path names an existing file system object (symlinks followed).
int CORXFileExist(const char* path);

// Runs the program at path with the arguments that follow (a null ends them)
// via execv, never a shell, in the caller's process group; mode "r" gives a
// stream on its standard output. Its standard input and error are /dev/null,
// and it starts with default signal dispositions and no blocked signals. It
// is sent SIGKILL when the thread that opened the stream ends, so a killed
// caller leaves no tool behind.
// Null with errno when the program cannot be started.
// The program's environment is PATH and LC_ALL=C only.
FILE* CORXPopen(const char* path, const char* mode, ...);

// Closes the stream and reaps the program; its wait status, or -1.
int CORXPclose(FILE* stream);
