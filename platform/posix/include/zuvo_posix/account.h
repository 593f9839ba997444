// A user's entry in the user database, looked up once in a process: the identity switch, the
// shares and the task store of one request each ask for it, and all see the entry the switch
// used.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace zuvo::posix {

struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

// None when the name is empty or the database does not know it; an unknown name is asked again
// at the next call, a known one is kept for the life of the process (a fork starts afresh).
std::optional<Account> AccountNamed(const std::string& name);

// The database's entry now, kept nowhere: for a caller that keeps entries by rules of its own.
std::optional<Account> AccountInDatabase(const std::string& name);
// The first entry of the uid, kept nowhere.
std::optional<Account> AccountOfUid(uid_t uid);

// What AccountNamed(name) gives in this process from now on: the entry a caller looked up
// itself, such as the one its identity switch took.
void KeepAccount(const std::string& name, const Account& account);

// The keeping of AccountNamed, apart from the database it asks.
class AccountBook {
public:
    using Lookup = std::function<std::optional<Account>(const std::string&)>;
    explicit AccountBook(Lookup lookup) : lookup_(std::move(lookup)) {}

    std::optional<Account> Find(const std::string& name);
    void Keep(const std::string& name, const Account& account);

private:
    void ForgetOtherProcesses(unsigned self);

    Lookup lookup_;
    std::mutex mutex_;
    unsigned owner_ = ~0u;  // the process the entries were looked up in, by its forks
    std::map<std::string, Account> found_;
};

}  // namespace zuvo::posix
