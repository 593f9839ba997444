/*
 * Copies a system account's details into a UserEntry; a null name is refused before the lookup,
 * and a failure leaves the entry untouched.
 */
#include "user_entry.h"

#include "zuvo_posix/account.h"

namespace vlb {

bool LookupUser(const char* name, UserEntry& entry) {
    if (name == nullptr) {
        return false;
    }
    const std::optional<zuvo::posix::Account> account = zuvo::posix::AccountNamed(name);
    if (!account) {
        return false;
    }
    entry.name = account->name;
    entry.uid = account->uid;
    entry.gid = account->gid;
    entry.home = account->home;
    return true;
}

}  // namespace vlb
