// The progress probe's /proc, as ProcFake describes it: one folder, the tool's.
#include "fake_helpers.h"
#include "platform_fakes.h"
#include "proc_probe.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// Far above any descriptor the tests open.
constexpr int kToolFolder = 9999;

fakes::ProcFake& Proc() { return fakes::Platform().proc; }

// Follows the field order of /proc/PID/stat: pid, name, state, parent, group. With pid 42, state
// S, parent 7 and group 42 it starts "42 (open) ssl) S 7 42", so a reader has to look for the last
// ")" to find the state.
std::string ToolStat() {
    const int pid = fakes::Platform().core.toolPid;
    // A command name with ")" in it, as the real one may have.
    return std::to_string(pid) + " (open) ssl) " + Proc().toolState + " " +
           std::to_string(Proc().toolParent) + " " + std::to_string(Proc().toolGroup) +
           " 1 0 -1 4194304\n";
}

// The pos line tells how far the tool has read its input. The inode is the same one
// StatProcessEntry reports for fd/0, so the two views agree.
std::string ToolFdInfo() {
    return "pos:\t" + std::to_string(Proc().toolOffset) + "\nflags:\t0100000\nmnt_id:\t30\nino:\t" +
           std::to_string(Proc().toolInputInode) + "\n";
}

}  // namespace

namespace Tarnel::probe {

// Any pid but the configured tool's, or a tool that is not shown, gives -1 as if the process had
// gone. The attempt is recorded in either case.
int OpenProcessFolder(pid_t pid) {
    fakes::Record("proc.open " + std::to_string(pid));
    return Proc().toolShown && pid == fakes::Platform().core.toolPid ? kToolFolder : -1;
}

// The folder number stands for no open descriptor, so there is nothing to release.
void CloseProcessFolder(int) {}

// Entries other than these two, and other folders, give false and leave text as it was.
bool ReadProcessEntry(int folder, const char* name, std::string& text) {
    if (folder != kToolFolder) {
        return false;
    }
    if (std::strcmp(name, "stat") == 0) {
        text = ToolStat();
        return true;
    }
    if (std::strcmp(name, "fdinfo/0") == 0) {
        text = ToolFdInfo();
        return true;
    }
    return false;
}

bool StatProcessEntry(int folder, const char* name, struct stat& file) {
    if (folder != kToolFolder || std::strcmp(name, "fd/0") != 0) {
        return false;
    }
    file = {};
    file.st_mode = S_IFREG | 0644;
    file.st_dev = static_cast<dev_t>(Proc().device);
    // The device and size are shared with StatDescriptor but the inode is set apart, so a test can
    // make the tool's input a different file from the one the caller holds.
    file.st_ino = static_cast<ino_t>(Proc().toolInputInode);
    file.st_size = static_cast<off_t>(Proc().size);
    return true;
}

bool StatDescriptor(int fd, struct stat& file) {
    const bool opened = fd >= 0 && fd == fakes::Platform().support.openedFile;
    fakes::Record(opened ? "fstat <opened-file" : "fstat <fd " + std::to_string(fd));
    // 'x' fails as a bad descriptor does, 'r' is a regular file, and any other value is a FIFO.
    if (Proc().fileKind == 'x') {
        errno = EBADF;
        return false;
    }
    file = {};
    file.st_mode = Proc().fileKind == 'r' ? S_IFREG | 0644 : S_IFIFO | 0600;
    file.st_dev = static_cast<dev_t>(Proc().device);
    file.st_ino = static_cast<ino_t>(Proc().inode);
    file.st_size = static_cast<off_t>(Proc().size);
    return true;
}

}  // namespace Tarnel::probe
