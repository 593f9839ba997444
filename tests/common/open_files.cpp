#include "open_files.h"

#include <cstdlib>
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

pid_t ReaderOnStandardInput(const std::string& path) {
    std::error_code unreadable;
    for (const auto& process : fs::directory_iterator("/proc", unreadable)) {
        std::error_code closed;
        const pid_t pid = std::atoi(process.path().filename().c_str());
        if (pid > 0 && fs::read_symlink(process.path() / "fd" / "0", closed) == path) {
            return pid;
        }
    }
    return -1;
}

}  // namespace testkit
