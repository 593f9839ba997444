// "shares": only the shares the login user may list, by name, and the identity switch first.
#include "browse_harness.h"

#include "scratch_dir.h"

#include <sys/stat.h>

namespace browse_test {
namespace {

// Builds the whole expected data, so that one comparison checks names, paths, order and the
// absence of extra members. The list starts as an array, so no names give an empty array and not
// null.
Json::Value SharesOf(const std::vector<std::string>& names) {
    Json::Value shares(Json::arrayValue);
    for (const std::string& name : names) {
        Json::Value share(Json::objectValue);
        share["name"] = name;
        share["path"] = "/" + name;
        shares.append(share);
    }
    Json::Value data(Json::objectValue);
    data["shares"] = shares;
    return data;
}

// In byte order capitals come before small letters: Alpha (41 hex) before files (66) before zeta
// (7a). The order of the names in each row matters, since JSON arrays compare element by element.
TEST_F(BrowseTest, SharesAreTheListableOnesInByteOrder) {
    const struct {
        const char* user;
        std::vector<std::string> names;
    } rows[] = {
        {"nobody", {"Alpha", "files", "zeta"}},
        {"daemon", {"Alpha"}},
        {"root", {"Alpha", "private"}},
    };
    for (const auto& row : rows) {
        const Reply reply = Request(row.user, "shares");
        EXPECT_EQ(reply.code, 0) << row.user << " " << reply.failure;
        EXPECT_EQ(reply.data, SharesOf(row.names)) << row.user;
    }
}

TEST_F(BrowseTest, WithoutSharesFileAUserWithoutHomeHasAnEmptyList) {
    const Reply reply =
        Request("nobody", "shares", Json::Value(Json::objectValue), {{"ZUVO_SHARES", ""}});
    // Having no shares is a success with an empty list, not an error.
    EXPECT_EQ(reply.code, 0) << reply.failure;
    EXPECT_EQ(reply.data, SharesOf({}));
}

TEST_F(BrowseTest, BrokenSharesFileAndFailedSwitchAnswerTheSupportCodes) {
    ScratchDir dir;
    // Well-formed JSON whose only share has a name and nothing else, so the file fails by its
    // content and not by its syntax.
    const std::string broken = dir.Write("shares.json", "{\"shares\":[{\"name\":\"x\"}]}");
    // Folder and file are opened to every user, so that nobody can reach and read the file and
    // 1006 cannot stem from missing rights.
    chmod(dir.Root().c_str(), 0755);
    chmod(broken.c_str(), 0644);
    Json::Value folder(Json::objectValue);
    folder["path"] = "/files";
    const struct {
        const char* name;
        const char* user;
        const char* method;
        Json::Value params;
        std::string shares;
        int code;
    } rows[] = {
        {"shares, broken file", "nobody", "shares", Json::Value(Json::objectValue), broken, 1006},
        {"folder, broken file", "nobody", "folder", folder, broken, 1006},
        {"shares, unknown user", "zuvo-no-such-user", "shares", Json::Value(Json::objectValue), "",
         1001},
        {"folder, unknown user", "zuvo-no-such-user", "folder", folder, "", 1001},
        {"shares, user with a slash", "nobody/..", "shares", Json::Value(Json::objectValue), "",
         1001},
    };
    for (const auto& row : rows) {
        // Rows without a shares file add nothing to the environment. Their user does not exist, so
        // 1001 must come whatever the method; a name such as nobody/.. must not pass for nobody.
        std::map<std::string, std::string> env;
        if (!row.shares.empty()) {
            env["ZUVO_SHARES"] = row.shares;
        }
        const Reply reply = Request(row.user, row.method, row.params, env);
        EXPECT_EQ(reply.code, row.code) << row.name << " " << reply.failure;
        EXPECT_TRUE(reply.data.isNull()) << row.name;
    }
}

}  // namespace
}  // namespace browse_test
