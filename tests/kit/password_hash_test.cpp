/*
 * Checks that PasswordHash gives openssl exactly the password it was handed. A hash has a random
 * salt, so it can't be compared with a constant; the test hashes again with the salt found in the
 * result and expects the same text.
 */
#include "password_hash.h"

#include "process_run.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// openssl's own hash of the password with the salt the given hash carries.
std::string RehashWithSaltOf(const std::string& kind, const std::string& hash,
                             const std::string& password, const testkit::ScratchDir& scratch) {
    // In "$6$salt$digest" the search from index 1 finds the "$" at 2, so the salt starts at 3 and
    // ends before the next "$".
    const std::size_t saltStart = hash.find('$', 1) + 1;
    const std::string salt = hash.substr(saltStart, hash.find('$', saltStart) - saltStart);
    const testkit::ProcessRun run =
        testkit::Run({"/usr/bin/openssl", "passwd", kind, "-salt", salt, "-stdin"},
                     testkit::Environment(), {scratch.Write("password", password), true});
    return run.out.substr(0, run.out.find('\n'));
}

TEST(PasswordHash, HashesThePasswordAsItIsWithoutAShell) {
    testkit::ScratchDir scratch;
    const std::string marker = scratch.Path("ran");
    // Holds a quote, blanks and both forms of command substitution. A shell expanding either form
    // would create the marker file.
    const std::string password = "it's $(touch " + marker + ") `touch " + marker + "` x";
    for (const auto& [kind, prefix] : {std::pair{"-6", "$6$"}, std::pair{"-apr1", "$apr1$"}}) {
        const std::string hash = testkit::PasswordHash(kind, password);
        EXPECT_EQ(hash.rfind(prefix, 0), 0u) << hash;
        EXPECT_EQ(RehashWithSaltOf(kind, hash, password, scratch), hash) << kind;
    }
    EXPECT_FALSE(std::filesystem::exists(marker)) << "a shell ran the password";
}

TEST(PasswordHash, ThrowsWhenOpensslRefusesTheKind) {
    EXPECT_THROW(testkit::PasswordHash("-no-such-kind", "secret"), std::runtime_error);
}

}  // namespace
