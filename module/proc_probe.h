// The few system calls of the progress probe, on their own so that the module's unit
// tests stand in for them; everything else of the probe is plain text and numbers.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace Tarnel::probe {

// A descriptor of the process's folder /proc/PID, or -1. The folder stays that very
// process's: once it has ended, a reused pid is not read through it.
int OpenProcessFolder(pid_t pid);
void CloseProcessFolder(int folder);

// The whole text of an entry of the folder ("stat", "fdinfo/0").
bool ReadProcessEntry(int folder, const char* name, std::string& text);

// What an entry of the folder leads to ("fd/0"), links followed.
bool StatProcessEntry(int folder, const char* name, struct stat& file);

// What the descriptor is open on.
bool StatDescriptor(int fd, struct stat& file);

}  // namespace Tarnel::probe
