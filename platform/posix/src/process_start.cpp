/*
 * Tells from /proc whether a process still runs and when it started, in clock ticks after boot.
 * The stat line is read whole, split after the command name, and the start time picked by
 * position. Gone is reported only on good evidence; whatever can't be read or parsed is Unknown,
 * and start is set only for Running.
 */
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

// The start time is the 22nd field, the 19th after the state.
constexpr std::size_t kStartAfterState = 22 - 3;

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
        // ENOENT means no such pid, ESRCH that it ended between open and read. Without a readable
        // /proc every pid would look absent, hence the second test; errno is taken first because
        // access may change it.
        const bool absent = errno == ENOENT || errno == ESRCH;
        return absent && ProcMounted() ? ProcessLook::Gone : ProcessLook::Unknown;
    }
    std::vector<std::string> fields;
    std::uint64_t ticks = 0;
    if (!StatFieldsFromState(text, fields) || fields.size() <= kStartAfterState ||
        !(std::istringstream(fields[kStartAfterState]) >> ticks)) {
        return ProcessLook::Unknown;
    }
    const char state = fields[0].empty() ? '?' : fields[0][0];
    // A zombie keeps its /proc entry until it is reaped, though it has ended.
    if (state == 'Z' || state == 'X') {
        return ProcessLook::Gone;
    }
    start = ticks;
    return ProcessLook::Running;
}

bool StatFieldsFromState(const std::string& stat, std::vector<std::string>& fields) {
    // The command name may itself hold blanks and ")", so the last ")" ends it: "7 (a) b) S 1"
    // gives "S" and "1".
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) {
        return false;
    }
    fields.clear();
    std::istringstream text(stat.substr(nameEnd + 1));
    for (std::string field; text >> field;) {
        fields.push_back(field);
    }
    return true;
}

}  // namespace zuvo::posix
