// The browse API through the real lighttpd that scripts/serve starts: each login sees and
// lists only its own shares, over GET and POST alike.
#include "http_fixture.h"
#include "process_run.h"

#include <json/writer.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>

namespace {

// The UTF-8 form of U+FFFD, three bytes. The listing has to show one of these for each byte that
// belongs to no complete UTF-8 sequence.
const std::string kReplacement = "\xef\xbf\xbd";

// The digest that /usr/bin/md5sum gives the file.
std::string Md5sumOf(const std::string& realPath) {
    // The "--" ends md5sum's options, so a path that began with a dash would still be read as a
    // file name.
    const testkit::ProcessRun run = testkit::Run({"/usr/bin/md5sum", "--", realPath});
    EXPECT_TRUE(run.ok()) << realPath;
    // The output starts with 32 hex digits, then the file name. For a name with a backslash or
    // newline md5sum puts a backslash first, which would shift the digest, so this helper does not
    // suit such names.
    return run.out.substr(0, 32);
}

// Keeps the order of the answer, so a comparison with the result checks the order of the shares
// too. An error answer has no "data", and the loop over the null value then gives an empty list.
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
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the first request.
    std::ofstream(own + "/plan.txt") << "daemon's plan\n";
    // Set outright, so that the umask of the test's process does not decide whether others may
    // read the file.
    chmod((own + "/plan.txt").c_str(), 0644);

    EXPECT_EQ(ShareNames(Browse(kNobody, "shares", "")), std::vector<std::string>{"files"});
    EXPECT_EQ(ShareNames(Browse(kDaemon, "shares", "")),
              (std::vector<std::string>{"daemons", "files"}));

    // The whole body is compared, so the refusal can carry nothing more about the share than the
    // code 407.
    EXPECT_EQ(Browse(kNobody, "folder", "&path=%2Fdaemons").http.body,
              "{\"success\":false,\"error\":{\"code\":407}}\n");
    // The decoded path is /files/../daemons: it starts in a share that nobody may list and climbs
    // out of it. It gets a code of its own, 1005, and not the 407 of the direct path.
    EXPECT_EQ(Browse(kNobody, "folder", "&path=%2Ffiles%2F..%2Fdaemons").envelope["error"]["code"],
              1005);
    const ApiAnswer listed = Browse(kDaemon, "folder", "&path=%2Fdaemons");
    EXPECT_EQ(listed.http.Header("content-type"), "application/json");
    EXPECT_EQ(listed.envelope["data"]["total"], 1) << listed.http.body;
    EXPECT_EQ(listed.envelope["data"]["entries"][0]["path"], "/daemons/plan.txt");
    // "daemon's plan" has 13 characters, and the newline makes 14.
    EXPECT_EQ(listed.envelope["data"]["entries"][0]["size"], 14);
}

TEST_P(HttpApi, BrowseFolderAnswersGetAndPostAlike) {
    MakeFile("browse here/a, b.txt", "ab");
    MakeFile("browse here/inner/c.txt", "c");
    // The slashes and the space are encoded as well: %2Ffiles%2Fbrowse%20here.
    const std::string path = "&path=" + UrlEncoded("/files/browse here");
    const ApiAnswer got = Browse(kNobody, "folder", path);
    ASSERT_TRUE(got.envelope["success"].asBool()) << got.http.body;
    const Json::Value& data = got.envelope["data"];
    EXPECT_EQ(data["path"], "/files/browse here");
    // Counts the direct entries, the folder "inner" and the file "a, b.txt"; inner/c.txt lies a
    // level deeper and is left out.
    EXPECT_EQ(data["total"], 2);
    // The folder comes first although "a, b.txt" sorts before "inner" by name.
    EXPECT_EQ(data["entries"][0]["name"], "inner");
    EXPECT_EQ(data["entries"][0]["type"], "folder");
    EXPECT_EQ(data["entries"][1]["path"], "/files/browse here/a, b.txt");
    EXPECT_EQ(data["entries"][1]["type"], "file");

    // substr(1) drops the leading "&", so that the path opens the form body. With offset 1 and
    // limit 1 the answer holds just the second entry, while the total still counts both.
    const ApiAnswer posted = Post(kNobody, "api=ZUVO.Tarnel.Browse&version=1&method=folder",
                                  path.substr(1) + "&offset=1&limit=1");
    EXPECT_EQ(posted.envelope["data"]["total"], 2) << posted.http.body;
    Json::Value second(Json::arrayValue);
    second.append(data["entries"][1]);
    EXPECT_EQ(posted.envelope["data"]["entries"], second) << posted.http.body;
    // A limit of 5001 is refused with code 101 and not quietly lowered.
    EXPECT_EQ(Browse(kNobody, "folder", path + "&limit=5001").http.body,
              "{\"success\":false,\"error\":{\"code\":101}}\n");
}

// Names that are not UTF-8 are listed apart, each with the bytes that start its own file:
// jsoncpp alone would list the Latin-1 twin under its UTF-8 twin's name and merge the cut
// sequence with the "." after it.
TEST_P(HttpApi, BrowseListsNamesThatAreNotUtf8ApartAndStartsEachByItsBytes) {
    // The third name is cut inside a sequence: \xe2\x82 opens one of three bytes, and "." follows
    // where the last should be, so two replacements are shown. In the second name \xe9\xb4\xa9 is
    // complete and stays as it is.
    const struct {
        std::string name;  // below /files/names
        std::string content;
        std::string shown;  // as the listing shows it
    } files[] = {
        {"latin1-\xe9t\xe9.txt", "the Latin-1 twin\n",
         "latin1-" + kReplacement + "t" + kReplacement + ".txt"},
        {"latin1-\xe9\xb4\xa9.txt", "UTF-8 twin\n", "latin1-\xe9\xb4\xa9.txt"},
        {"trunc-\xe2\x82.txt", "cut short\n", "trunc-" + kReplacement + kReplacement + ".txt"},
        {"\xff", "one bare byte\n", kReplacement},
    };
    std::map<std::string, std::string> realPaths;
    for (const auto& file : files) {
        realPaths[file.name] = MakeFile("names/" + file.name, file.content);
    }
    const ApiAnswer listed = Browse(kNobody, "folder", "&path=%2Ffiles%2Fnames");
    const Json::Value& entries = listed.envelope["data"]["entries"];
    ASSERT_EQ(entries.size(), std::size(files)) << listed.http.body;
    for (const auto& file : files) {
        // In Base64, as the raw bytes of these names would garble a failure message.
        SCOPED_TRACE(testkit::Base64(file.name));
        const std::string bytes = "/files/names/" + file.name;
        // Looks the entry up by its shown name, which is unambiguous because the four shown names
        // differ.
        const auto entry = std::find_if(entries.begin(), entries.end(), [&](const Json::Value& e) {
            return e["name"] == file.shown;
        });
        ASSERT_NE(entry, entries.end()) << listed.http.body;
        EXPECT_EQ((*entry)["path"], "/files/names/" + file.shown);
        EXPECT_EQ((*entry)["size"].asUInt64(), file.content.size());
        // path_bytes appears just where the shown path has lost bytes; it holds the Base64 of the
        // real path, from which a client can still name the file.
        if (file.shown == file.name) {
            EXPECT_FALSE(entry->isMember("path_bytes")) << *entry;
        } else {
            EXPECT_EQ((*entry)["path_bytes"], testkit::Base64(bytes));
        }
        const ApiAnswer started = Get(
            kNobody, "api=ZUVO.Tarnel.MD5&version=1&method=start&file_path=" + UrlEncoded(bytes));
        const std::string taskId = started.envelope["data"]["taskid"].asString();
        ASSERT_FALSE(taskId.empty()) << started.http.body;
        // The four contents differ, so a task that had opened another of these files would give
        // another digest.
        EXPECT_EQ(WaitFinished(kNobody, taskId)["md5"].asString(), Md5sumOf(realPaths[file.name]));
    }
}

TEST_P(HttpApi, BrowseReadAnswersASmallFileInBase64AndRefusesALargeOne) {
    const std::string sums = "d41d8cd98f00b204e9800998ecf8427e  empty\n";
    MakeFile("lists/sums.md5", sums);
    MakeFile("lists/big.md5", std::string((1 << 20) + 1, 's'));
    const ApiAnswer read = Browse(kNobody, "read", "&path=%2Ffiles%2Flists%2Fsums.md5");
    const Json::Value& data = read.envelope["data"];
    EXPECT_EQ(data["path"], "/files/lists/sums.md5") << read.http.body;
    // 32 digits, two spaces, "empty" and a newline: 32 + 2 + 5 + 1 = 40.
    EXPECT_EQ(data["size"], 40);
    EXPECT_EQ(data["content"], testkit::Base64(sums));
    // Exactly 1 MiB, 1048576 bytes, is still answered whole; big.md5 is one byte longer and gets
    // code 1013. The two together pin the limit to the byte.
    const std::string most((1 << 20), 'm');
    MakeFile("lists/most.md5", most);
    const ApiAnswer whole = Browse(kNobody, "read", "&path=%2Ffiles%2Flists%2Fmost.md5");
    // A failure adds the status and not the body, which is over a megabyte long in Base64.
    EXPECT_EQ(whole.envelope["data"]["content"], testkit::Base64(most)) << whole.http.status;
    EXPECT_EQ(Browse(kNobody, "read", "&path=%2Ffiles%2Flists%2Fbig.md5").http.body,
              "{\"success\":false,\"error\":{\"code\":1013}}\n");
}
