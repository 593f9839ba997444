/*
 * Walks the descriptor links under /proc and compares or collects their targets, so a file is
 * found by the absolute path the kernel reports for it. Processes end and descriptors close during
 * a walk, so opening a directory and reading a link report to error codes, and a directory that
 * cannot be opened counts as empty.
 */
#include "open_files.h"

#include <filesystem>

namespace testkit {

namespace fs = std::filesystem;

bool HeldOpen(const std::string& path) {
    std::error_code unreadable;
    for (const auto& process : fs::directory_iterator("/proc", unreadable)) {
        std::error_code gone;
        for (const auto& fd : fs::directory_iterator(process.path() / "fd", gone)) {
            std::error_code closed;
            if (fs::read_symlink(fd.path(), closed) == path) {
                return true;
            }
        }
    }
    return false;
}

std::vector<pid_t> HoldersOf(const std::string& path) {
    std::vector<pid_t> holders;
    std::error_code unreadable;
    for (const auto& process : fs::directory_iterator("/proc", unreadable)) {
        const std::string name = process.path().filename();
        // Entries such as "self" are not pids: std::stol would throw on them.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::error_code gone;
        for (const auto& fd : fs::directory_iterator(process.path() / "fd", gone)) {
            std::error_code closed;
            if (fs::read_symlink(fd.path(), closed) == path) {
                holders.push_back(static_cast<pid_t>(std::stol(name)));
                // One entry per process, however many of its descriptors name the file.
                break;
            }
        }
    }
    return holders;
}

std::vector<std::string> OpenFilesOf(pid_t pid) {
    std::vector<std::string> files;
    std::error_code gone;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", gone)) {
        std::error_code closed;
        // A descriptor closed since it was listed adds an empty string.
        files.push_back(fs::read_symlink(fd.path(), closed).string());
    }
    return files;
}

}  // namespace testkit
