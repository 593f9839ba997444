// What /proc tells about processes: groups, parents, where one is blocked.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

struct ProcEntry {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgid = 0;
    pid_t sid = 0;
    char state = '?';
    std::string comm;
};

// What /proc/PID/stat says of the process, zombies included; none when it is gone.
std::optional<ProcEntry> ProcessEntry(pid_t pid);
std::vector<ProcEntry> ListProcesses();
// Whether a process of the group still runs (zombies have ended).
bool GroupRuns(pid_t pgid);
// Whether a child of the (single-threaded) process still runs; quicker than a group scan.
bool ChildRuns(pid_t pid);
// The kernel function the process sleeps in ("0" while it runs); empty when it is gone.
std::string Wchan(pid_t pid);
// Every living process below root, following parent links.
std::vector<ProcEntry> DescendantsOf(pid_t root);
// The command line of a process, its arguments split; empty when it is gone.
std::vector<std::string> ProcessArguments(pid_t pid);
// What the process has open as its standard input (a path, "pipe:[…]"); empty when it is gone.
std::string StandardInputOf(pid_t pid);
// The offset of what the process has open as its standard input ("pos:" of fdinfo); -1 once
// it is gone.
long long StandardInputOffsetOf(pid_t pid);
// The pid of a running process that the test accepts; -1 if none.
pid_t FindProcessIf(const std::function<bool(pid_t pid)>& accepts);
// The pid of a running process whose arguments are exactly these; -1 if none.
pid_t FindProcess(const std::vector<std::string>& argv);

}  // namespace testkit
