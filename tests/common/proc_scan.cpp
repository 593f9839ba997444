/*
 * Reads the text files and links under /proc afresh on each call and keeps nothing between calls.
 * ProcessEntry parses one process, ListProcesses applies it to each numeric entry, and the group,
 * descendant and search functions filter that list. A process can end between two reads, so a
 * missing or cut file means it is gone and is not an error.
 */
#include "proc_scan.h"

#include "read_file.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>

namespace testkit {

std::optional<ProcEntry> ProcessEntry(pid_t pid) {
    // "pid (comm) state ppid pgrp session ...": comm may hold blanks and parentheses.
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t open = stat.find('(');
    // The last parenthesis ends comm, since the fields after it hold none: "7 (a) b) S 1 7 7"
    // gives the comm "a) b".
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return std::nullopt;
    }
    ProcEntry e;
    e.pid = pid;
    e.comm = stat.substr(open + 1, close - open - 1);
    std::istringstream fields(stat.substr(close + 1));
    if (!(fields >> e.state >> e.ppid >> e.pgid >> e.sid)) {
        return std::nullopt;
    }
    return e;
}

std::vector<ProcEntry> ListProcesses() {
    std::vector<ProcEntry> entries;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return entries;
    }
    while (dirent* entry = readdir(proc)) {
        // atoi gives 0 for names that do not start with a digit, such as "self", and those are
        // skipped.
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0) {
            continue;
        }
        // A process that ended after readdir named it is left out.
        if (std::optional<ProcEntry> e = ProcessEntry(pid)) {
            entries.push_back(*e);
        }
    }
    closedir(proc);
    return entries;
}

bool GroupRuns(pid_t pgid) {
    for (const ProcEntry& e : ListProcesses()) {
        if (e.pgid == pgid && e.state != 'Z') {
            return true;
        }
    }
    return false;
}

bool ChildRuns(pid_t pid) {
    const std::string self = std::to_string(pid);
    std::istringstream children(ReadFile("/proc/" + self + "/task/" + self + "/children"));
    std::string child;
    while (children >> child) {
        const std::string stat = ReadFile("/proc/" + child + "/stat");
        const std::size_t close = stat.rfind(')');
        // The state letter stands two places after the parenthesis, as in ") S"; the size check
        // covers a stat that was cut short.
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z') {
            return true;
        }
    }
    return false;
}

std::string Wchan(pid_t pid) { return ReadFile("/proc/" + std::to_string(pid) + "/wchan"); }

std::vector<ProcEntry> DescendantsOf(pid_t root) {
    const std::vector<ProcEntry> all = ListProcesses();
    // The pointers lead into the vector above, which must stay unchanged while they are used.
    std::multimap<pid_t, const ProcEntry*> children;
    for (const ProcEntry& e : all) {
        children.emplace(e.ppid, &e);
    }
    std::vector<ProcEntry> found;
    // Root only starts the search and is not itself in the result; each process found is queued so
    // that its own children are looked up in turn.
    std::vector<pid_t> pending = {root};
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        auto range = children.equal_range(parent);
        for (auto it = range.first; it != range.second; ++it) {
            found.push_back(*it->second);
            pending.push_back(it->second->pid);
        }
    }
    return found;
}

std::vector<std::string> ProcessArguments(pid_t pid) {
    std::istringstream cmdline(ReadFile("/proc/" + std::to_string(pid) + "/cmdline"));
    std::vector<std::string> args;
    // Each argument ends in a NUL byte, so an empty argument is kept as an empty string and the
    // last NUL adds none.
    for (std::string arg; std::getline(cmdline, arg, '\0');) {
        args.push_back(arg);
    }
    return args;
}

std::string StandardInputOf(pid_t pid) {
    char target[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/0";
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    // readlink writes no terminating NUL, so the string is built from the returned length.
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

long long StandardInputOffsetOf(pid_t pid) {
    std::istringstream info(ReadFile("/proc/" + std::to_string(pid) + "/fdinfo/0"));
    std::string key;
    long long pos = -1;
    info >> key >> pos;
    // When the file is missing, key stays empty and the result is -1.
    return key == "pos:" ? pos : -1;
}

pid_t FindProcessIf(const std::function<bool(pid_t pid)>& accepts) {
    for (const ProcEntry& e : ListProcesses()) {
        if (e.state != 'Z' && accepts(e.pid)) {
            return e.pid;
        }
    }
    return -1;
}

pid_t FindProcess(const std::vector<std::string>& argv) {
    return FindProcessIf([&](pid_t pid) { return ProcessArguments(pid) == argv; });
}

}  // namespace testkit
