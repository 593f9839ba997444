// The core system library: background processes and tool streams.
#pragma once

#include <sys/types.h>

#include <cstdio>

// Forks a detached child that leads a new process group (and session) before
// the call returns in either process. Returns the child's pid in the parent,
// 0 in the child, -1 with errno on failure. The child's standard streams are
// /dev/null; nobody needs to collect its exit status.
// The child runs at a lower CPU and I/O priority (ZUVO_WORKER_NICE, default
// 10; ZUVO_WORKER_IOPRIO, default best-effort level 7), which its tools
// inherit. At most ZUVO_WORKER_LIMIT (default 256) such children of one real
// uid exist at once: each holds a flock on a place file of
// TASK_ROOT/zuvo-workers-UID (ZUVO_TASK_ROOT, default /tmp) through
// descriptor 3, and keeps that folder at descriptor 4, both close-on-exec and
// its only other descriptors, for its whole life, so its place frees the
// moment it ends, even by SIGKILL. With every place taken the call fails with
// EAGAIN; a slot folder that is a symlink, not the user's, or open to group or
// others fails it with EACCES.
// The child's environment is PATH, LC_ALL=C and the ZUVO_* settings, also in /proc/PID/environ.
int CORXProcFork();

// A child of CORXProcFork runs its tool only in its turn: while it holds a
// running slot of its user (at most ZUVO_WORKER_CAP, default 16, of one user)
// and, where ZUVO_TURN_SOCKET names the turn broker's socket, a turn of the
// machine's that the broker grants over a connection (ZUVO_MACHINE_CAP of every
// user together, round-robin across users), both held until the child ends.
// Without ZUVO_TURN_SOCKET only the user's slot is taken.
// Takes the turn without waiting in line (only for the turn broker's first answer, at most
// 100 ms): 1 once the child holds it, 0 when it has to wait for it (others run, or wait
// before it), -1 with errno on failure
// (ECHILD outside such a child; the connection's error, or ECONNRESET when the
// broker ended, for the machine's turn, the user's slot then held).
int CORXTakeTurn();
// Waits for the turn: 1 once the child holds it; 0 when a signal handler
// interrupted the wait, or after a pause of a few milliseconds of the first in
// its user's line, which looks for a free slot (so call it again after a safe
// point); -1 with errno on failure.
int CORXWaitTurn();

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

// As CORXPopen, but the program's standard input is inputFd, so it reads what
// the caller opened rather than a path it would look up again. The descriptor
// passes to the program: the call closes it in the caller, whether the program
// starts or not. Null with errno (EINVAL for an inputFd below 0) when the
// program cannot be started.
FILE* CORXPopenWithInput(int inputFd, const char* path, const char* mode, ...);

// Closes the stream and reaps the program; its wait status, or -1.
int CORXPclose(FILE* stream);

// The pid of the program behind a stream of CORXPopen or CORXPopenWithInput
// that CORXPclose has not closed yet; -1 with EINVAL for any other stream.
pid_t CORXToolPid(FILE* stream);
