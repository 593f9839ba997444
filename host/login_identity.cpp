#include "login_identity.h"

#include "zuvo_posix/account.h"
#include "zuvo_posix/user_folders.h"

#include <grp.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace {

constexpr std::size_t kMaxLookupBuffer = 1u << 20;

template <typename Record, typename Lookup>
bool LookUp(Record& record, std::vector<char>& buffer, Lookup lookup) {
    Record* found = nullptr;
    int rc;
    while ((rc = lookup(&record, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < kMaxLookupBuffer) {
        buffer.resize(buffer.size() * 2);
    }
    return rc == 0 && found != nullptr;
}

std::vector<gid_t> GroupsOf(const char* user, gid_t gid) {
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    while (getgrouplist(user, gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count) * 2);
        count = static_cast<int>(groups.size());
    }
    groups.resize(static_cast<std::size_t>(count));
    return groups;
}

std::vector<std::string> NamesOf(const std::vector<gid_t>& groups) {
    std::vector<std::string> names;
    std::vector<char> buffer(16384);
    for (gid_t gid : groups) {
        group record{};
        if (LookUp(record, buffer, [gid](group* r, char* b, std::size_t n, group** found) {
                return getgrgid_r(gid, r, b, n, found);
            })) {
            names.emplace_back(record.gr_name);
        }
    }
    return names;
}

// The limits this process had when it noted them, with the process they are true of.
struct NotedLimits {
    pid_t owner = 0;
    zuvo::posix::ResourceLimits limits{};
    std::array<bool, RLIM_NLIMITS> known{};
};

NotedLimits gInherited;

bool CurrentLimit(std::size_t resource, rlimit& now) {
    if (gInherited.owner == getpid() && gInherited.known[resource]) {
        now = gInherited.limits[resource];
        return true;
    }
    return getrlimit(static_cast<__rlimit_resource>(resource), &now) == 0;
}

// As far as this process may: without privilege a hard limit cannot rise.
void SetLimits(const zuvo::posix::ResourceLimits& limits) {
    for (std::size_t resource = 0; resource < limits.size(); ++resource) {
        const auto id = static_cast<__rlimit_resource>(resource);
        rlimit now{};
        if (!CurrentLimit(resource, now)) {
            continue;
        }
        rlimit wanted = limits[resource];
        // Most limits are the front's already: none, or one system call, not two.
        if (now.rlim_cur == wanted.rlim_cur && now.rlim_max == wanted.rlim_max) {
            continue;
        }
        if (setrlimit(id, &wanted) != 0) {
            wanted.rlim_max = std::min(wanted.rlim_max, now.rlim_max);
            wanted.rlim_cur = std::min(wanted.rlim_cur, wanted.rlim_max);
            setrlimit(id, &wanted);
        }
    }
    gInherited.owner = 0;
}

}  // namespace

std::optional<LoginIdentity> LookUpLogin(const std::string& user) {
    // The front's entries have an age of their own: not the process's kept ones.
    const std::optional<zuvo::posix::Account> account = zuvo::posix::AccountInDatabase(user);
    if (!account) {
        return std::nullopt;
    }
    LoginIdentity identity;
    identity.name = account->name;
    identity.home = account->home;
    identity.uid = account->uid;
    identity.gid = account->gid;
    identity.groups = GroupsOf(account->name.c_str(), account->gid);
    const zuvo::posix::LoginOf login{account->name, account->uid, NamesOf(identity.groups),
                                     identity.groups};
    identity.limits = zuvo::posix::LoginLimits(login, zuvo::posix::LoginBaseLimits());
    return identity;
}

std::optional<LoginIdentity> LoginCache::Find(const std::string& user,
                                              std::chrono::steady_clock::time_point now) {
    const auto found = entries_.find(user);
    if (found != entries_.end() && now - found->second.lookedUp < kLoginCacheSeconds) {
        return found->second.identity;
    }
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        entry = now - entry->second.lookedUp >= kLoginCacheSeconds ? entries_.erase(entry)
                                                                   : std::next(entry);
    }
    Entry& entry = entries_[user];
    entry = {now, LookUpLogin(user)};
    return entry.identity;
}

void NoteInheritedLimits() {
    for (std::size_t resource = 0; resource < gInherited.limits.size(); ++resource) {
        gInherited.known[resource] =
            getrlimit(static_cast<__rlimit_resource>(resource), &gInherited.limits[resource]) == 0;
    }
    gInherited.owner = getpid();
}

bool AssumeLogin(const LoginIdentity& identity) {
    SetLimits(identity.limits);
    if (geteuid() != 0) {
        return true;
    }
    zuvo::posix::ClaimUserFolders(identity.name, identity.uid, identity.gid);
    // Groups before ids: once the uid is dropped the groups can no longer be changed.
    return setgroups(identity.groups.size(), identity.groups.data()) == 0 &&
           setresgid(identity.gid, identity.gid, identity.gid) == 0 &&
           setresuid(identity.uid, identity.uid, identity.uid) == 0;
}
