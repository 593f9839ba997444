/*
 * Reads the /proc entries of one process. The caller opens the folder once, passes that descriptor
 * to each lookup and closes it at the end, so the lookups all concern the same process.
 */
#include "proc_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace Tarnel::probe {

int OpenProcessFolder(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid);
    return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void CloseProcessFolder(int folder) { close(folder); }

bool ReadProcessEntry(int folder, const char* name, std::string& text) {
    const int entry = openat(folder, name, O_RDONLY | O_CLOEXEC);
    if (entry < 0) {
        return false;
    }
    text.clear();
    char buffer[4096];
    ssize_t got;
    // A single read may return only part of the entry, so reading goes on until 0; EINTR is
    // retried, and another error may leave text partly filled.
    while ((got = read(entry, buffer, sizeof buffer)) != 0) {
        if (got < 0 && errno != EINTR) {
            close(entry);
            return false;
        }
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }
    close(entry);
    return true;
}

bool StatProcessEntry(int folder, const char* name, struct stat& file) {
    return fstatat(folder, name, &file, 0) == 0;
}

bool StatDescriptor(int fd, struct stat& file) { return fstat(fd, &file) == 0; }

}  // namespace Tarnel::probe
