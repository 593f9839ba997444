// The core system library: background processes and tool streams.
#pragma once

#include <cstdio>

// Forks a detached child that leads a new process group (and session) before
// the call returns in either process. Returns the child's pid in the parent,
// 0 in the child, -1 with errno on failure. The child's standard streams are
// /dev/null and it holds no other inherited descriptor; nobody needs to
// collect its exit status.
int CORXProcFork();

// Non-zero when the path names an existing file system object (symlinks followed).
int CORXFileExist(const char* path);

// Runs the program at path with the arguments that follow (a null ends them)
// via execv, never a shell, in the caller's process group; mode "r" gives a
// stream on its standard output. Its standard input and error are /dev/null,
// and it starts with default signal dispositions and no blocked signals.
// Null with errno when the program cannot be started.
FILE* CORXPopen(const char* path, const char* mode, ...);

// Closes the stream and reaps the program; its wait status, or -1.
int CORXPclose(FILE* stream);
