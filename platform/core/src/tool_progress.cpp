/*
 * Tells how far a tool has read into its input file, from what /proc shows of the tool's process.
 * A caller first records the input's device, inode and size from an open descriptor, then passes
 * that record back with the pids of the worker and the tool. An offset is reported only while the
 * tool is a living child in the worker's group and its standard input is that same file.
 */
#include "corx_core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>

#include "zuvo_posix/full_io.h"
#include "zuvo_posix/unique_fd.h"

namespace {

namespace posix = zuvo::posix;

bool ReadEntry(int procDir, const char* name, std::string& text) {
    posix::UniqueFd entry(openat(procDir, name, O_RDONLY | O_CLOEXEC));
    return entry.valid() && posix::ReadAll(entry.get(), text);
}

// A living (not yet a zombie) child of worker within worker's group.
bool IsWorkersTool(int procDir, pid_t worker) {
    std::string stat;
    if (!ReadEntry(procDir, "stat", stat)) {
        return false;
    }
    // The command name may hold anything, ")" included; the fields follow its last ")".
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) {
        return false;
    }
    std::istringstream fields(stat.substr(nameEnd + 1));
    char state = '?';
    long long ppid = -1;
    long long pgid = -1;
    if (!(fields >> state >> ppid >> pgid)) {
        return false;
    }
    // With worker 500, "S 500 500" passes, while "Z 500 500" (ended) and "S 500 501" (another
    // group) do not.
    return state != 'Z' && state != 'X' && ppid == worker && pgid == worker;
}

bool ReadsInput(int procDir, const CORXToolInput& input) {
    struct stat standardInput;
    // Flags of 0 make fstatat follow the fd/0 link, so the result describes the open file and not
    // the link itself.
    return fstatat(procDir, "fd/0", &standardInput, 0) == 0 && S_ISREG(standardInput.st_mode) &&
           static_cast<unsigned long long>(standardInput.st_dev) == input.device &&
           static_cast<unsigned long long>(standardInput.st_ino) == input.inode;
}

// The "pos:" of fdinfo; its "ino:", where the kernel gives one, must be the input's too.
bool ReadOffset(int procDir, const CORXToolInput& input, long long& offset) {
    std::string info;
    if (!ReadEntry(procDir, "fdinfo/0", info)) {
        return false;
    }
    std::istringstream lines(info);
    std::string line;
    bool found = false;
    while (std::getline(lines, line)) {
        long long pos = -1;
        unsigned long long ino = 0;
        // The blank in the format also matches a tab, so "pos:", a tab and 4096 give 4096.
        if (std::sscanf(line.c_str(), "pos: %lld", &pos) == 1 && pos >= 0) {
            offset = pos;
            found = true;
        } else if (std::sscanf(line.c_str(), "ino: %llu", &ino) == 1 && ino != input.inode) {
            // offset may already be set here, so it counts only when the result is true.
            return false;
        }
    }
    return found;
}

}  // namespace

// Gives 1 with input filled, 0 for a pipe or anything else that is not a regular file, with input
// left untouched, or -1 with errno.
int CORXDescribeToolInput(int fd, CORXToolInput* input) {
    struct stat file;
    if (input == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (fstat(fd, &file) != 0) {
        return -1;
    }
    if (!S_ISREG(file.st_mode)) {
        return 0;
    }
    input->device = static_cast<unsigned long long>(file.st_dev);
    input->inode = static_cast<unsigned long long>(file.st_ino);
    input->size = static_cast<long long>(file.st_size);
    return 1;
}

int CORXToolProgress(pid_t worker, pid_t toolPid, const CORXToolInput* input, long long* done) {
    if (worker <= 0 || toolPid <= 0 || input == nullptr || done == nullptr) {
        return 0;
    }
    // The open folder stays this very process's: once it ends, a reused pid is not read through it.
    const std::string folder = "/proc/" + std::to_string(toolPid);
    posix::UniqueFd procDir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Read into a local first, so *done changes only when 1 is returned.
    long long offset = 0;
    if (!procDir.valid() || !IsWorkersTool(procDir.get(), worker) ||
        !ReadsInput(procDir.get(), *input) || !ReadOffset(procDir.get(), *input, offset)) {
        return 0;
    }
    *done = offset;
    return 1;
}
