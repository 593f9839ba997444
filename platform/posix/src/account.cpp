/*
 * Turns user names and uids into accounts through the reentrant passwd calls, and remembers
 * accounts by name in one book for the process. A lookup by name tries the book first and goes to
 * the database on a miss, with the mutex released meanwhile; a lookup by uid bypasses the book.
 * Each use of the book first compares the fork count with the book's owner, so that a child starts
 * with an empty one.
 */
#include "zuvo_posix/account.h"

#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace zuvo::posix {

namespace {

// The strings in record point into buffer, so the Account has to be built before buffer goes.
template <typename Lookup>
std::optional<Account> LookUpInDatabase(Lookup lookup) {
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd record{};
    passwd* found = nullptr;
    int rc;
    // ERANGE means the buffer was too small. From 16384 bytes, six doublings reach 1048576, where
    // a further ERANGE ends the search as a failure.
    while ((rc = lookup(&record, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    // An absent entry comes back as rc 0 with a null found; callers can't tell it from a failed
    // lookup.
    if (rc != 0 || found == nullptr) {
        return std::nullopt;
    }
    return Account{record.pw_name, record.pw_uid, record.pw_gid,
                   record.pw_dir != nullptr ? record.pw_dir : ""};
}

// Which process this is, in the one way that costs no system call: a fork's child counts one up.
std::atomic<unsigned> gForks{0};

void CountFork() { gForks.fetch_add(1, std::memory_order_relaxed); }

unsigned ForkCount() {
    // Registered once, on first use; both ways into the book come through here before storing
    // anything.
    static const bool counting = pthread_atfork(nullptr, nullptr, CountFork) == 0;
    // Without the count every call is another process's, and asks the database.
    return counting ? gForks.load(std::memory_order_relaxed) : gForks.fetch_add(1) + 1;
}

}  // namespace

// A child of a process that looked up serves its own request, perhaps another user's.
void AccountBook::ForgetOtherProcesses(unsigned self) {
    // The caller holds mutex_.
    if (owner_ != self) {
        found_.clear();
        owner_ = self;
    }
}

std::optional<Account> AccountBook::Find(const std::string& name) {
    if (name.empty()) {
        return std::nullopt;
    }
    const unsigned self = ForkCount();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ForgetOtherProcesses(self);
        const auto known = found_.find(name);
        if (known != found_.end()) {
            return known->second;
        }
    }
    std::optional<Account> account = lookup_(name);
    if (account) {
        std::lock_guard<std::mutex> lock(mutex_);
        // When forks can't be counted, another thread's call may have taken the book over during
        // the lookup. emplace leaves an account that Keep stored in the meantime; a name not found
        // isn't remembered, so it is asked again.
        if (owner_ == self) {
            found_.emplace(name, *account);
        }
    }
    return account;
}

void AccountBook::Keep(const std::string& name, const Account& account) {
    std::lock_guard<std::mutex> lock(mutex_);
    ForgetOtherProcesses(ForkCount());
    found_.insert_or_assign(name, account);
}

namespace {

AccountBook& ProcessBook() {
    static AccountBook book(AccountInDatabase);
    return book;
}

}  // namespace

std::optional<Account> AccountInDatabase(const std::string& name) {
    if (name.empty()) {
        return std::nullopt;
    }
    return LookUpInDatabase([&](passwd* record, char* buffer, std::size_t size, passwd** found) {
        return getpwnam_r(name.c_str(), record, buffer, size, found);
    });
}

std::optional<Account> AccountOfUid(uid_t uid) {
    return LookUpInDatabase([uid](passwd* record, char* buffer, std::size_t size, passwd** found) {
        return getpwuid_r(uid, record, buffer, size, found);
    });
}

std::optional<Account> AccountNamed(const std::string& name) { return ProcessBook().Find(name); }

void KeepAccount(const std::string& name, const Account& account) {
    ProcessBook().Keep(name, account);
}

}  // namespace zuvo::posix
