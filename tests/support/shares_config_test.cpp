/*
 * Checks how the shares are loaded: from the JSON file that ZUVO_SHARES names or, with the
 * variable unset, as a single share /home built from the user database. CheckShareListPrivilege
 * and PathInfoFactory::create are used to observe this, and after a refusal VlbLibGetErr tells a
 * broken configuration from a share that does not exist. Each test sets or removes the variable
 * through ScopedEnv for its own scope, and the last one makes its calls in a child because it
 * replaces the accounts.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "child_runner.h"
#include "scoped_env.h"
#include "scratch_dir.h"
#include "shares_file.h"
#include "vlb_support.h"

namespace {

using testkit::SharesFileText;

const char* const kShares = "ZUVO_SHARES";

// Every call that needs the shares must fail the same way when the file is unusable.
void ExpectConfigError() {
    EXPECT_EQ(CheckShareListPrivilege("nobody", nullptr, "/photo"), 0);
    EXPECT_EQ(VlbLibGetErr(), VLB_ERR_SHARES_CONFIG);
    PathInfo info;
    EXPECT_EQ(PathInfoFactory::create("nobody", "/photo", info), 0);
    EXPECT_EQ(VlbLibGetErr(), VLB_ERR_SHARES_CONFIG);
}

TEST(SharesConfig, UnreadableSettingIsAConfigError) {
    ScratchDir dir;
    const std::string names[] = {dir.Root() + "/absent.json", "", dir.Root()};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ScopedEnv shares(kShares, name);
        ExpectConfigError();
    }
}

TEST(SharesConfig, MalformedFilesAreConfigErrors) {
    ScratchDir dir;
    // This entry is valid by itself, so the rows built from it fail only through what surrounds
    // it: trailing text, a missing closing brace or a duplicate name.
    const std::string photo = R"("name":"photo","path":")" + dir.Root() + R"(","users":["nobody"])";
    const std::string malformed[] = {
        "",
        "not json",
        "{\"shares\":[{" + photo + "}]} trailing",
        "{\"shares\":[{" + photo + "}]",
        "[]",
        "{}",
        R"({"shares":{}})",
        R"({"shares":["photo"]})",
        R"({"shares":[{"path":"/srv/photo","users":[]}]})",
        R"({"shares":[{"name":"photo","users":[]}]})",
        R"({"shares":[{"name":"photo","path":"/srv/photo"}]})",
        R"({"shares":[{"name":7,"path":"/srv/photo","users":[]}]})",
        R"({"shares":[{"name":"photo","path":["/srv/photo"],"users":[]}]})",
        R"({"shares":[{"name":"photo","path":"/srv/photo","users":"nobody"}]})",
        R"({"shares":[{"name":"photo","path":"/srv/photo","users":["nobody",3]}]})",
        R"({"shares":[{"name":"","path":"/srv/photo","users":[]}]})",
        R"({"shares":[{"name":"a/b","path":"/srv/photo","users":[]}]})",
        R"({"shares":[{"name":"photo","path":"srv/photo","users":[]}]})",
        "{\"shares\":[{" + photo + "},{" + photo + "}]}",
        std::string(5000, '[') + std::string(5000, ']'),
    };
    for (const std::string& text : malformed) {
        // Keeps the trace of the row with 10,000 brackets short.
        SCOPED_TRACE(text.substr(0, 120));
        ScopedEnv shares(kShares, dir.Write("shares.json", text));
        ExpectConfigError();
    }
}

TEST(SharesConfig, FileIsReadAgainOnEveryCall) {
    ScratchDir dir;
    ScopedEnv shares(kShares, dir.Write("shares.json", R"({"shares":[]})"));
    EXPECT_EQ(CheckShareListPrivilege("nobody", nullptr, "/photo"), 0);
    // Only the file's content changes while the setting stays the same, so a cached first result
    // would still refuse here.
    dir.Write("shares.json", SharesFileText({{"photo", dir.Root(), {"nobody"}}}));
    EXPECT_EQ(CheckShareListPrivilege("nobody", nullptr, "/photo"), 1);
}

TEST(SharesConfig, WithoutTheSettingTheUsersHomeIsTheOnlyShare) {
    ScopedEnv defaults(kShares, std::nullopt);
    ScratchDir decoy;
    // The home comes from the user database, not from the environment.
    ScopedEnv home("HOME", decoy.Root());
    passwd* root = getpwnam("root");
    ASSERT_NE(root, nullptr);
    char rootHome[PATH_MAX];
    // shareRoot is reported with links resolved, so the expected home has to be resolved too.
    ASSERT_NE(realpath(root->pw_dir, rootHome), nullptr);

    PathInfo info;
    EXPECT_EQ(PathInfoFactory::create("root", "/home", info), 1);
    EXPECT_EQ(info.shareRoot, rootHome);
    EXPECT_EQ(CheckShareListPrivilege("root", nullptr, "/home"), 1);
    EXPECT_EQ(CheckShareListPrivilege("root", nullptr, "/photo"), 0);
    EXPECT_EQ(VlbLibGetErr(), VLB_ERR_NO_SUCH_SHARE);
    // A name that is not in the user database has no home and so no share, which is reported like
    // an unknown share and not as a config error.
    EXPECT_EQ(CheckShareListPrivilege("no-such-user-vlb", nullptr, "/home"), 0);
    EXPECT_EQ(VlbLibGetErr(), VLB_ERR_NO_SUCH_SHARE);
}

// The accounts live in a user database bound over /etc/passwd in a mount
// namespace of the child's own, so any home can be tried without touching the system's.
TEST(SharesConfig, DefaultHomeShareOnlyForAFolderTheUserOwns) {
    ScopedEnv defaults(kShares, std::nullopt);
    ScratchDir dir;
    const uid_t own = 61001;
    ASSERT_EQ(mkdir((dir.Root() + "/own").c_str(), 0700), 0);
    ASSERT_EQ(chown((dir.Root() + "/own").c_str(), own, own), 0);
    ASSERT_EQ(mkdir((dir.Root() + "/foreign").c_str(), 0755), 0);
    // Owned by the user, so that only its not being a folder can rule it out.
    ASSERT_EQ(chown(dir.Write("file", "x").c_str(), own, own), 0);
    ASSERT_EQ(symlink((dir.Root() + "/own").c_str(), (dir.Root() + "/link").c_str()), 0);
    struct Case {
        const char* user;
        uid_t uid;
        std::string home;
        bool shared;
    };
    // The home is judged by where it leads: zuvo-own-link is shared because its link ends at the
    // user's own folder, and /tmp/.. is refused just as / is, although both rows have uid 0. The
    // folder foreign exists but was never handed over to the user.
    const std::vector<Case> cases = {
        {"zuvo-own", own, dir.Root() + "/own", true},
        {"zuvo-own-link", own, dir.Root() + "/link", true},
        {"zuvo-root-slash", 0, "/", false},
        {"zuvo-root-dotted", 0, "/tmp/..", false},
        {"zuvo-dev", 3, "/dev", false},
        {"zuvo-foreign", own, dir.Root() + "/foreign", false},
        {"zuvo-file", own, dir.Root() + "/file", false},
        {"zuvo-absent", own, dir.Root() + "/absent", false},
    };
    std::string users;
    for (const Case& c : cases) {
        // A passwd line has seven fields: name, password, uid, gid, comment, home and shell. The
        // uid serves as the gid too, and the comment stays empty.
        users += std::string(c.user) + ":x:" + std::to_string(c.uid) + ":" + std::to_string(c.uid) +
                 "::" + c.home + ":/usr/sbin/nologin\n";
    }
    const std::string database = dir.Write("passwd", users);

    const std::string report = testkit::CheckInChild([&]() -> std::string {
        // The order matters: first a mount namespace of its own, then every mount in it made
        // private, and only then the bind, which could otherwise spread back to the system's
        // namespace.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(database.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
            return std::string("cannot bind the user database: ") + std::strerror(errno);
        }
        std::string failures;
        for (const Case& c : cases) {
            const int listed = CheckShareListPrivilege(c.user, nullptr, "/home");
            // The error code counts only for a home that must be refused.
            if (listed != (c.shared ? 1 : 0) ||
                (!c.shared && VlbLibGetErr() != VLB_ERR_NO_SUCH_SHARE)) {
                failures += std::string(c.user) + " listed " + std::to_string(listed) + " code " +
                            std::to_string(VlbLibGetErr()) + "; ";
            }
        }
        return failures;
    });
    EXPECT_EQ(report, "");
}

}  // namespace
