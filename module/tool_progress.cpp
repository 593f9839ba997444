/*
 * Finds how far a tool has read its input from the tool's /proc entries. DescribeToolInput records
 * the device, inode and size of the input file. ToolProgress later opens the folder of the tool's
 * pid, checks parent, group and standard input against the worker and that record, and reports the
 * offset only when all of them match.
 */
#include "tool_progress.h"

#include "proc_probe.h"

#include <sys/stat.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace Tarnel {

namespace {

// A living (not yet a zombie) child of worker within worker's group.
bool IsWorkersTool(int folder, pid_t worker) {
    std::string stat;
    if (!probe::ReadProcessEntry(folder, "stat", stat)) {
        return false;
    }
    // The command name may hold anything, ")" included; the fields follow its last ")".
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) {
        return false;
    }
    // For "42 (a) b) S 10 10" the text after the last ")" is " S 10 10": state S, parent 10, group
    // 10.
    std::istringstream fields(stat.substr(nameEnd + 1));
    char state = '?';
    long long ppid = -1;
    long long pgid = -1;
    if (!(fields >> state >> ppid >> pgid)) {
        return false;
    }
    // The group must equal the worker's pid, so the worker has to lead its own process group for
    // the tool to be recognised.
    return state != 'Z' && state != 'X' && ppid == worker && pgid == worker;
}

// Inode numbers are unique only within one device, so both are compared.
bool ReadsInput(int folder, const ToolInput& input) {
    struct stat standardInput;
    return probe::StatProcessEntry(folder, "fd/0", standardInput) &&
           S_ISREG(standardInput.st_mode) &&
           static_cast<unsigned long long>(standardInput.st_dev) == input.device &&
           static_cast<unsigned long long>(standardInput.st_ino) == input.inode;
}

// The "pos:" of fdinfo; its "ino:", where the kernel gives one, must be the input's too.
bool ReadOffset(int folder, const ToolInput& input, long long& offset) {
    std::string info;
    if (!probe::ReadProcessEntry(folder, "fdinfo/0", info)) {
        return false;
    }
    std::istringstream lines(info);
    std::string line;
    bool found = false;
    while (std::getline(lines, line)) {
        long long pos = -1;
        unsigned long long ino = 0;
        // The blank in the format also matches a tab, so "pos:", a tab and "4096" give 4096. A
        // wrong inode on a later line still refuses the result, though offset is already set by
        // then.
        if (std::sscanf(line.c_str(), "pos: %lld", &pos) == 1 && pos >= 0) {
            offset = pos;
            found = true;
        } else if (std::sscanf(line.c_str(), "ino: %llu", &ino) == 1 && ino != input.inode) {
            return false;
        }
    }
    return found;
}

}  // namespace

int DescribeToolInput(int fd, ToolInput& input) {
    struct stat file;
    if (!probe::StatDescriptor(fd, file)) {
        return -1;
    }
    if (!S_ISREG(file.st_mode)) {
        return 0;
    }
    input.device = static_cast<unsigned long long>(file.st_dev);
    input.inode = static_cast<unsigned long long>(file.st_ino);
    input.size = static_cast<long long>(file.st_size);
    return 1;
}

bool ToolProgress(pid_t worker, pid_t toolPid, const ToolInput& input, long long& done) {
    if (worker <= 0 || toolPid <= 0) {
        return false;
    }
    const int folder = probe::OpenProcessFolder(toolPid);
    if (folder < 0) {
        return false;
    }
    long long offset = 0;
    const bool known = IsWorkersTool(folder, worker) && ReadsInput(folder, input) &&
                       ReadOffset(folder, input, offset);
    probe::CloseProcessFolder(folder);
    // The offset goes through a local, so done stays untouched when a check fails.
    if (known) {
        done = offset;
    }
    return known;
}

}  // namespace Tarnel
