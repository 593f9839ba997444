/*
 * Tests a per-process cache of user accounts against a fake database that counts its questions.
 * The counts show where an answer came from: a found name is asked for once, an unknown one each
 * time, a kept entry not at all, and a forked child starts afresh. The last test asks the
 * machine's real user database instead.
 */
#include "zuvo_posix/account.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

namespace {

using zuvo::posix::Account;
using zuvo::posix::AccountBook;

// A user database of two accounts that counts what it is asked.
struct CountingDatabase {
    std::map<std::string, int> asked;

    // The returned function holds a pointer to this object, so the database must outlive the book
    // that uses it.
    AccountBook::Lookup Lookup() {
        return [this](const std::string& name) -> std::optional<Account> {
            // Counted before the answer is known, so that failed lookups show up too.
            ++asked[name];
            if (name == "alice" || name == "bob") {
                return Account{name, name == "alice" ? 1001u : 1002u, 100, "/home/" + name};
            }
            return std::nullopt;
        };
    }
};

TEST(AccountBook, AsksOnceForAKnownNameAndAgainForAnUnknownOne) {
    CountingDatabase database;
    AccountBook book(database.Lookup());
    for (int round = 0; round < 3; ++round) {
        const std::optional<Account> alice = book.Find("alice");
        ASSERT_TRUE(alice);
        EXPECT_EQ(alice->uid, 1001u);
        EXPECT_EQ(alice->home, "/home/alice");
        EXPECT_FALSE(book.Find("carol"));
        EXPECT_FALSE(book.Find(""));
    }
    EXPECT_EQ(book.Find("bob")->uid, 1002u);
    // Three rounds ask once for alice but three times for carol, so an account added later would
    // be found. The empty name has no entry: it is refused without a question.
    EXPECT_EQ(database.asked, (std::map<std::string, int>{{"alice", 1}, {"bob", 1}, {"carol", 3}}));
}

// The front's child keeps the entry its identity switch took: the request's lookups ask nothing.
TEST(AccountBook, AKeptEntryIsTheAnswerWithoutAsking) {
    CountingDatabase database;
    AccountBook book(database.Lookup());
    // Uid 2001 differs from the database's 1001, so the answer shows which source it came from.
    book.Keep("alice", Account{"alice", 2001, 200, "/srv/alice"});
    const std::optional<Account> alice = book.Find("alice");
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->uid, 2001u);
    EXPECT_EQ(alice->home, "/srv/alice");
    book.Keep("carol", Account{"carol", 2003, 200, "/srv/carol"});
    EXPECT_EQ(book.Find("carol")->uid, 2003u);
    EXPECT_TRUE(database.asked.empty());
}

// A pooled child serves a request of its own: what its parent looked up is not its answer.
TEST(AccountBook, AForkedChildAsksAfresh) {
    CountingDatabase database;
    AccountBook book(database.Lookup());
    // Fills the parent's cache, so the child inherits an entry it must not use.
    ASSERT_TRUE(book.Find("alice"));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        book.Find("alice");
        book.Find("alice");
        // The child's copy of the count starts at 1. Its first lookup asks again and makes it 2,
        // its second is answered from the cache. Status 1 would mean the parent's answer was
        // reused, 3 that nothing was cached.
        _exit(database.asked["alice"]);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(database.asked["alice"], 1);
}

TEST(AccountNamed, IsTheUserDatabasesEntry) {
    const std::optional<Account> root = zuvo::posix::AccountNamed("root");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name, "root");
    EXPECT_EQ(root->uid, 0u);
    EXPECT_EQ(root->gid, 0u);
    EXPECT_FALSE(zuvo::posix::AccountNamed("no-such-user-zuvo"));
}

}  // namespace
