// When a process started, as /proc tells it: a pid names the same process only while its
// start time stays the same, since the kernel hands a freed pid to later processes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zuvo::posix {

enum class ProcessLook {
    Running,  // start holds its start time
    Gone,     // no process has the pid, or only one that has ended (a zombie)
    Unknown,  // /proc does not tell (not mounted, hidden from the caller)
};

// start is in clock ticks after boot, the 22nd field of /proc/PID/stat.
ProcessLook LookUpProcess(pid_t pid, std::uint64_t& start);

// The fields of a /proc/PID/stat text from the state on: fields[0] is the 3rd field, fields[n]
// the (n + 3)rd. The command name before them may hold anything, blanks and ")" included.
// False when the text has no end of a name.
bool StatFieldsFromState(const std::string& stat, std::vector<std::string>& fields);

}  // namespace zuvo::posix
