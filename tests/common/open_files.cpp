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

}  // namespace testkit
