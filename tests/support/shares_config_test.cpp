#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>

#include "scoped_env.h"
#include "shares_file.h"
#include "temp_dir.h"
#include "vlb_support.h"

namespace {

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
    TempDir dir;
    const std::string names[] = {dir.path() + "/absent.json", "", dir.path()};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ScopedEnv shares(kShares, name);
        ExpectConfigError();
    }
}

TEST(SharesConfig, MalformedFilesAreConfigErrors) {
    TempDir dir;
    const std::string photo = R"("name":"photo","path":")" + dir.path() + R"(","users":["nobody"])";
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
        SCOPED_TRACE(text.substr(0, 120));
        ScopedEnv shares(kShares, dir.write("shares.json", text));
        ExpectConfigError();
    }
}

TEST(SharesConfig, FileIsReadAgainOnEveryCall) {
    TempDir dir;
    ScopedEnv shares(kShares, dir.write("shares.json", R"({"shares":[]})"));
    EXPECT_EQ(CheckShareListPrivilege("nobody", nullptr, "/photo"), 0);
    dir.write("shares.json", SharesFileText({{"photo", dir.path(), {"nobody"}}}));
    EXPECT_EQ(CheckShareListPrivilege("nobody", nullptr, "/photo"), 1);
}

TEST(SharesConfig, WithoutTheSettingTheUsersHomeIsTheOnlyShare) {
    ScopedEnv defaults(kShares, std::nullopt);
    TempDir decoy;
    // The home comes from the user database, not from the environment.
    ScopedEnv home("HOME", decoy.path());
    passwd* root = getpwnam("root");
    ASSERT_NE(root, nullptr);
    char rootHome[PATH_MAX];
    ASSERT_NE(realpath(root->pw_dir, rootHome), nullptr);

    PathInfo info;
    EXPECT_EQ(PathInfoFactory::create("root", "/home", info), 1);
    EXPECT_EQ(info.shareRoot, rootHome);
    EXPECT_EQ(CheckShareListPrivilege("root", nullptr, "/home"), 1);
    EXPECT_EQ(CheckShareListPrivilege("root", nullptr, "/photo"), 0);
    EXPECT_EQ(VlbLibGetErr(), VLB_ERR_NO_SUCH_SHARE);
    EXPECT_EQ(CheckShareListPrivilege("no-such-user-vlb", nullptr, "/home"), 0);
    EXPECT_EQ(VlbLibGetErr(), VLB_ERR_NO_SUCH_SHARE);
}

TEST(SharesConfig, DefaultHomeShareIsEachUsersOwnHome) {
    ScopedEnv defaults(kShares, std::nullopt);
    passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    struct stat status;
    if (stat(nobody->pw_dir, &status) == 0) {
        GTEST_SKIP() << "this check needs nobody's home to be absent";
    }
    EXPECT_EQ(CheckShareListPrivilege("nobody", nullptr, "/home"), 1);
    PathInfo info;
    EXPECT_EQ(PathInfoFactory::create("nobody", "/home", info), 0);
    EXPECT_EQ(VlbLibGetErr(), VLB_ERR_NOT_FOUND);
}

}  // namespace
