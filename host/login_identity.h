// Who a request's child becomes: the login user's ids, the supplementary groups initgroups would
// give, and the resource limits of a login, looked up by the front so that its children need not.
#pragma once

#include "zuvo_posix/login_limits.h"

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct LoginIdentity {
    std::string name;  // the user database's entry, which the request's own lookups then take
    std::string home;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    zuvo::posix::ResourceLimits limits{};
};

// None when the user database does not know the user.
std::optional<LoginIdentity> LookUpLogin(const std::string& user);

// A user's identity is looked up again once it is this old: a changed group membership (LDAP
// and userdb ones too) reaches requests within a minute.
constexpr std::chrono::seconds kLoginCacheSeconds{60};

class LoginCache {
public:
    // A user unknown at the lookup stays unknown until the entry is looked up again.
    std::optional<LoginIdentity> Find(const std::string& user,
                                      std::chrono::steady_clock::time_point now);

private:
    struct Entry {
        std::chrono::steady_clock::time_point lookedUp;
        std::optional<LoginIdentity> identity;
    };
    std::map<std::string, Entry> entries_;
};

// Keeps this process's limits for its next AssumeLogin, so that the switch need not read them:
// what a pooled child inherited from the front, noted while it waits for its connection.
void NoteInheritedLimits();

// Puts the login's limits in force (as far as this process may), then, when it runs as root,
// its groups and ids. False when a step failed.
bool AssumeLogin(const LoginIdentity& identity);
