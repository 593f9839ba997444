#include "user_entry.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vlb {

bool LookupUser(const char* name, UserEntry& entry) {
    if (name == nullptr || *name == '\0') {
        return false;
    }
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    passwd record{};
    passwd* found = nullptr;
    int rc;
    while ((rc = getpwnam_r(name, &record, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (rc != 0 || found == nullptr) {
        return false;
    }
    entry.name = record.pw_name;
    entry.uid = record.pw_uid;
    entry.gid = record.pw_gid;
    entry.home = record.pw_dir != nullptr ? record.pw_dir : "";
    return true;
}

}  // namespace vlb
