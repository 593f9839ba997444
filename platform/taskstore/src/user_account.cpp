#include "store_internal.h"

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

std::optional<Account> findAccount(const std::string& user) {
    return lookUp([&](passwd* entry, char* buffer, std::size_t size, passwd** found) {
        return getpwnam_r(user.c_str(), entry, buffer, size, found);
    });
}

std::optional<Account> findAccount(uid_t uid) {
    return lookUp([&](passwd* entry, char* buffer, std::size_t size, passwd** found) {
        return getpwuid_r(uid, entry, buffer, size, found);
    });
}

}  // namespace KRT::detail
