// Looks a user up in the system's user database, once in a process (zuvo_posix/account.h).
#pragma once

#include <sys/types.h>

#include <string>

namespace vlb {

struct UserEntry {
    std::string name;
    uid_t uid;
    gid_t gid;
    std::string home;
};

// False when the name is null, empty or unknown.
bool LookupUser(const char* name, UserEntry& entry);

}  // namespace vlb
