#include "store_internal.h"

#include "zuvo_posix/account.h"

#include <pwd.h>

#include <cerrno>
#include <vector>

namespace KRT::detail {

namespace {

template <typename Lookup>
std::optional<Account> lookUp(Lookup lookup) {
    std::vector<char> buffer(4096);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        int rc = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) {
            return std::nullopt;
        }
        return Account{found->pw_name, found->pw_uid, found->pw_gid};
    }
}

}  // namespace

// The process's one look-up of the account, shared with the identity switch and the shares.
std::optional<Account> findAccount(const std::string& user) {
    std::optional<zuvo::posix::Account> account = zuvo::posix::AccountNamed(user);
    if (!account) {
        return std::nullopt;
    }
    return Account{account->name, account->uid, account->gid};
}

std::optional<Account> findAccount(uid_t uid) {
    return lookUp([&](passwd* entry, char* buffer, std::size_t size, passwd** found) {
        return getpwuid_r(uid, entry, buffer, size, found);
    });
}

}  // namespace KRT::detail
