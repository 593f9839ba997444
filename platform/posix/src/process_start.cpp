#include "zuvo_posix/process_start.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>

#include "zuvo_posix/full_io.h"
#include "zuvo_posix/unique_fd.h"

namespace zuvo::posix {

namespace {

// The fields between the state (the 3rd) and the start time (the 22nd).
constexpr int kFieldsBetweenStateAndStart = 18;

bool ProcMounted() { return access("/proc/self/stat", R_OK) == 0; }

}  // namespace

ProcessLook LookUpProcess(pid_t pid, std::uint64_t& start) {
    if (pid <= 0) {
        return ProcessLook::Gone;
    }
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd.valid() || !ReadAll(fd.get(), text)) {
        const bool absent = errno == ENOENT || errno == ESRCH;
        return absent && ProcMounted() ? ProcessLook::Gone : ProcessLook::Unknown;
    }
    // The command name may hold anything, ")" included; the fields follow its last ")".
    const std::size_t nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos) {
        return ProcessLook::Unknown;
    }
    std::istringstream fields(text.substr(nameEnd + 1));
    char state = '?';
    fields >> state;
    std::string skipped;
    int field = 0;
    while (field < kFieldsBetweenStateAndStart && fields >> skipped) {
        ++field;
    }
    std::uint64_t ticks = 0;
    if (!(fields >> ticks)) {
        return ProcessLook::Unknown;
    }
    if (state == 'Z' || state == 'X') {
        return ProcessLook::Gone;
    }
    start = ticks;
    return ProcessLook::Running;
}

}  // namespace zuvo::posix
