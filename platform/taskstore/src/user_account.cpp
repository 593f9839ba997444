#include "store_internal.h"

#include "zuvo_posix/account.h"

namespace KRT::detail {

namespace {

std::optional<Account> storeAccount(const std::optional<zuvo::posix::Account>& account) {
    if (!account) {
        return std::nullopt;
    }
    return Account{account->name, account->uid, account->gid};
}

}  // namespace

// The process's one look-up of the account, shared with the identity switch and the shares.
std::optional<Account> findAccount(const std::string& user) {
    return storeAccount(zuvo::posix::AccountNamed(user));
}

std::optional<Account> findAccount(uid_t uid) {
    return storeAccount(zuvo::posix::AccountOfUid(uid));
}

}  // namespace KRT::detail
