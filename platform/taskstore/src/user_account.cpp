#include "store_internal.h"

#include <pwd.h>

#include <cerrno>
#include <map>
#include <mutex>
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

// Every store operation names its user, and each look-up reads the account
// database again; an account found stays valid for the short life of a request
// or worker process, so found ones are kept (a missing one is asked again).
std::optional<Account> findAccount(const std::string& user) {
    static std::mutex mutex;
    static std::map<std::string, Account> found;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto known = found.find(user);
        if (known != found.end()) {
            return known->second;
        }
    }
    std::optional<Account> account =
        lookUp([&](passwd* entry, char* buffer, std::size_t size, passwd** result) {
            return getpwnam_r(user.c_str(), entry, buffer, size, result);
        });
    if (account) {
        std::lock_guard<std::mutex> lock(mutex);
        found.emplace(user, *account);
    }
    return account;
}

std::optional<Account> findAccount(uid_t uid) {
    return lookUp([&](passwd* entry, char* buffer, std::size_t size, passwd** found) {
        return getpwuid_r(uid, entry, buffer, size, found);
    });
}

}  // namespace KRT::detail
