// The browse API through the real lighttpd that scripts/serve starts: each login sees and
// lists only its own shares, over GET and POST alike.
#include "http_fixture.h"

#include <sys/stat.h>

#include <fstream>

namespace {

std::vector<std::string> ShareNames(const ApiAnswer& answer) {
    std::vector<std::string> names;
    for (const Json::Value& share : answer.envelope["data"]["shares"]) {
        names.push_back(share["name"].asString());
        EXPECT_EQ(share["path"], "/" + names.back());
    }
    return names;
}

}  // namespace

TEST_P(HttpApi, BrowseShowsEachLoginOnlyTheSharesItMayList) {
    const std::string own = AddShare("daemons", {kDaemon.user});
    std::ofstream(own + "/plan.txt") << "daemon's plan\n";
    chmod((own + "/plan.txt").c_str(), 0644);

    EXPECT_EQ(ShareNames(Browse(kNobody, "shares", "")), std::vector<std::string>{"files"});
    EXPECT_EQ(ShareNames(Browse(kDaemon, "shares", "")),
              (std::vector<std::string>{"daemons", "files"}));

    EXPECT_EQ(Browse(kNobody, "folder", "&path=%2Fdaemons").http.body,
              "{\"success\":false,\"error\":{\"code\":407}}\n");
    EXPECT_EQ(Browse(kNobody, "folder", "&path=%2Ffiles%2F..%2Fdaemons").envelope["error"]["code"],
              1005);
    const ApiAnswer listed = Browse(kDaemon, "folder", "&path=%2Fdaemons");
    EXPECT_EQ(listed.http.Header("content-type"), "application/json");
    EXPECT_EQ(listed.envelope["data"]["total"], 1) << listed.http.body;
    EXPECT_EQ(listed.envelope["data"]["entries"][0]["path"], "/daemons/plan.txt");
    EXPECT_EQ(listed.envelope["data"]["entries"][0]["size"], 14);
}

TEST_P(HttpApi, BrowseFolderAnswersGetAndPostAlike) {
    MakeFile("browse here/a, b.txt", "ab");
    MakeFile("browse here/inner/c.txt", "c");
    const std::string path = "&path=" + UrlEncoded("/files/browse here");
    const ApiAnswer got = Browse(kNobody, "folder", path);
    ASSERT_TRUE(got.envelope["success"].asBool()) << got.http.body;
    const Json::Value& data = got.envelope["data"];
    EXPECT_EQ(data["path"], "/files/browse here");
    EXPECT_EQ(data["total"], 2);
    EXPECT_EQ(data["entries"][0]["name"], "inner");
    EXPECT_EQ(data["entries"][0]["type"], "folder");
    EXPECT_EQ(data["entries"][1]["path"], "/files/browse here/a, b.txt");
    EXPECT_EQ(data["entries"][1]["type"], "file");

    const ApiAnswer posted = Post(kNobody, "api=ZUVO.Tarnel.Browse&version=1&method=folder",
                                  path.substr(1) + "&offset=1&limit=1");
    EXPECT_EQ(posted.envelope["data"]["total"], 2) << posted.http.body;
    Json::Value second(Json::arrayValue);
    second.append(data["entries"][1]);
    EXPECT_EQ(posted.envelope["data"]["entries"], second) << posted.http.body;
    EXPECT_EQ(Browse(kNobody, "folder", path + "&limit=5001").http.body,
              "{\"success\":false,\"error\":{\"code\":101}}\n");
}
