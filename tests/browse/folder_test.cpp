// "folder": the entries in their order and types, the safe resolution of the path,
// links judged without a look outside the share, the parameters and the paging.
#include "browse_harness.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace browse_test {
namespace {

namespace fs = std::filesystem;

// The three times differ, so an mtime in an answer shows whether it came from the file, from the
// link itself or from the secret.
constexpr time_t kFileTime = 1700000000;
constexpr time_t kLinkTime = 1500000000;
constexpr time_t kSecretTime = 1600000000;
// One more than the 5000 entries that one answer may hold, so the last entry needs a second
// window.
constexpr int kBigFolder = 5001;

void SetTime(const std::string& path, time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // Without AT_SYMLINK_NOFOLLOW the call would stamp a link's target instead of the link, and
    // fail on a dangling one. A failed ASSERT leaves only this function; the caller goes on.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A share full of traps: links in and out, absolute and relative, dangling, a loop, a FIFO,
// a folder nobody may read, names that sort apart by byte, and folders for the paging.
class FolderTest : public BrowseTest {
protected:
    // Hides the base's static function of the same name, so the base's has to be called here to
    // get the tree.
    static void SetUpTestSuite() {
        BrowseTest::SetUpTestSuite();
        // The base has built no tree without root, and Tree() would dereference a null pointer.
        if (geteuid() != 0) {
            return;
        }
        const testkit::ShareTree& tree = Tree();
        const std::string share = tree.ShareDir();
        SetTime(tree.MakeFile("a.txt", "alpha\n"), kFileTime);
        tree.MakeFile("b.txt", "bb");
        tree.MakeFile("B.txt", "B");
        tree.MakeFile(".hidden", "h");
        // The name begins with byte C3 and so sorts after the ASCII names. The content is an e and
        // a combining accent, three bytes, which is the size the root listing expects.
        tree.MakeFile("\xc3\xa9.txt", "e\xcc\x81");
        tree.MakeFile("dir/b.txt", "beta\n");
        tree.MakeFile("dir/sub/c.txt", "c");
        fs::create_directory(share + "/Zed");
        fs::create_directory(share + "/closed");
        // The folder belongs to root, who runs this set-up, so mode 0700 shuts out the user
        // nobody: the folder is still listed as an entry, but opening it answers 1007.
        chmod((share + "/closed").c_str(), 0700);
        tree.MakeFifo("never.fifo");
        const std::string secret = tree.Path("private/secret.txt");
        std::ofstream(secret) << "the secret\n";
        // The file itself is readable by everyone, so an answer that withholds its size or time
        // cannot owe that to the file's own mode.
        chmod(secret.c_str(), 0644);
        SetTime(secret, kSecretTime);
        const struct {
            const char* name;
            std::string target;
        } links[] = {
            {"inside.lnk", "a.txt"},
            {"dir.lnk", "dir"},
            {"abs-inside.lnk", share + "/a.txt"},
            {"abs-dir.lnk", share + "/dir"},
            {"out.lnk", "../private/secret.txt"},
            {"out-dir.lnk", "../private"},
            {"abs-out.lnk", secret},
            {"abs-out-dir.lnk", tree.Path("private")},
            {"abs-parent.lnk", tree.Root()},
            {"dangling.lnk", "nowhere"},
            {"dangling-out.lnk", "../nowhere"},
            {"loop.lnk", "loop.lnk"},
            {"dir/up.lnk", "../a.txt"},
            {"dir/sub/out.lnk", "../../../private/secret.txt"},
        };
        for (const auto& link : links) {
            fs::create_symlink(link.target, share + "/" + link.name);
            // Set on the link after its creation: inside.lnk then has kLinkTime of its own while
            // its target a.txt has kFileTime.
            SetTime(share + "/" + link.name, kLinkTime);
        }
        // Made out of order, with folders, files and a hidden name mixed, so creation order cannot
        // pass for sorted order. A trailing slash asks for a folder.
        for (const char* name : {"f3", "d2/", "f1", "d1/", "f2", ".f0", "d3/"}) {
            const std::string entry = std::string("paged/") + name;
            if (entry.back() == '/') {
                fs::create_directories(share + "/" + entry);
            } else {
                tree.MakeFile(entry, "p");
            }
        }
        fs::create_directory(share + "/big");
        // The names run from 10000 to 15000, all of five digits, so byte order is number order and
        // the entry at offset i is named 10000 + i.
        for (int i = 0; i < kBigFolder; ++i) {
            const std::string name = share + "/big/" + std::to_string(10000 + i);
            close(open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        }
    }

    // A null offset or limit leaves that parameter out of the request, which brings the API's
    // default into play. Any other value is sent with its JSON type unchanged, so text and number
    // can be told apart.
    static Reply Paged(const std::string& path, const Json::Value& offset,
                       const Json::Value& limit) {
        Json::Value params(Json::objectValue);
        params["path"] = path;
        if (!offset.isNull()) {
            params["offset"] = offset;
        }
        if (!limit.isNull()) {
            params["limit"] = limit;
        }
        return Request("nobody", "folder", params);
    }

    static std::vector<std::string> Names(const Reply& reply) {
        std::vector<std::string> names;
        // A reply without data gives an empty list, since jsoncpp reads a missing member of a
        // const value as null. Check the code first where an empty list could pass for a result.
        for (const Json::Value& entry : reply.data["entries"]) {
            names.push_back(entry["name"].asString());
        }
        return names;
    }
};

// Folders lead, and links to folders inside the share count among them; everything else follows by
// byte value. So Zed comes before abs-dir.lnk, and abs-out-dir.lnk before abs-out.lnk because '-'
// is 2D and '.' is 2E. The FIFO and links that leave the share, dangle or loop are "other" with
// size 0.
TEST_F(FolderTest, ShareRootListsFoldersFirstThenByteOrderWithTargetsOfInsideLinks) {
    const struct {
        const char* name;
        const char* type;
        int size;
    } expected[] = {
        {"Zed", "folder", 0},          {"abs-dir.lnk", "folder", 0},
        {"big", "folder", 0},          {"closed", "folder", 0},
        {"dir", "folder", 0},          {"dir.lnk", "folder", 0},
        {"paged", "folder", 0},        {".hidden", "file", 1},
        {"B.txt", "file", 1},          {"a.txt", "file", 6},
        {"abs-inside.lnk", "file", 6}, {"abs-out-dir.lnk", "other", 0},
        {"abs-out.lnk", "other", 0},   {"abs-parent.lnk", "other", 0},
        {"b.txt", "file", 2},          {"dangling-out.lnk", "other", 0},
        {"dangling.lnk", "other", 0},  {"inside.lnk", "file", 6},
        {"loop.lnk", "other", 0},      {"never.fifo", "other", 0},
        {"out-dir.lnk", "other", 0},   {"out.lnk", "other", 0},
        {"\xc3\xa9.txt", "file", 3},
    };
    const Reply reply = Folder("/files");
    ASSERT_EQ(reply.code, 0) << reply.failure;
    EXPECT_EQ(reply.data["path"], "/files");
    EXPECT_EQ(reply.data["total"], static_cast<int>(std::size(expected)));
    const Json::Value& entries = reply.data["entries"];
    // Must stop the test on a mismatch: the loop below indexes expected by the answer's size.
    ASSERT_EQ(entries.size(), std::size(expected)) << entries;
    for (Json::ArrayIndex i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i]["name"], expected[i].name) << i;
        // The path keeps the entry's own name even for a link: dir.lnk is listed as
        // /files/dir.lnk, though listing that path answers /files/dir.
        EXPECT_EQ(entries[i]["path"], std::string("/files/") + expected[i].name) << i;
        EXPECT_EQ(entries[i]["type"], expected[i].type) << expected[i].name;
        EXPECT_EQ(entries[i]["size"], expected[i].size) << expected[i].name;
        EXPECT_TRUE(entries[i]["mtime"].isIntegral()) << expected[i].name;
    }
}

// A link inside the share shows its target's time; one out of it only its own, never the
// time of what it points at.
TEST_F(FolderTest, TimesAreTheTargetsInsideAndTheLinksOwnOutside) {
    std::map<std::string, Json::Int64> times;
    const Reply reply = Folder("/files");
    ASSERT_EQ(reply.code, 0) << reply.failure;
    for (const Json::Value& entry : reply.data["entries"]) {
        times[entry["name"].asString()] = entry["mtime"].asInt64();
    }
    EXPECT_EQ(times["a.txt"], kFileTime);
    // The links themselves were stamped kLinkTime, so kFileTime can only come from the target.
    EXPECT_EQ(times["inside.lnk"], kFileTime);
    EXPECT_EQ(times["abs-inside.lnk"], kFileTime);
    for (const char* out : {"out.lnk", "abs-out.lnk", "out-dir.lnk", "abs-out-dir.lnk",
                            "abs-parent.lnk", "dangling.lnk", "dangling-out.lnk", "loop.lnk"}) {
        // A name missing from the listing fails here too, since the map then supplies 0.
        EXPECT_EQ(times[out], kLinkTime) << out;
    }
}

// The target of up.lnk, ../a.txt, leaves dir but stays in the share; taken from the share's root
// it would lie outside. The link in dir/sub climbs three levels, sub to dir to the share to the
// folder above, and so ends in private.
TEST_F(FolderTest, LinksInSubfoldersAreJudgedFromTheirOwnFolder) {
    const Reply dir = Folder("/files/dir");
    ASSERT_EQ(dir.code, 0) << dir.failure;
    EXPECT_EQ(Names(dir), (std::vector<std::string>{"sub", "b.txt", "up.lnk"}));
    EXPECT_EQ(dir.data["entries"][2]["type"], "file");
    EXPECT_EQ(dir.data["entries"][2]["size"], 6);
    const Reply sub = Folder("/files/dir/sub");
    ASSERT_EQ(sub.code, 0) << sub.failure;
    EXPECT_EQ(sub.data["entries"][1]["name"], "out.lnk");
    EXPECT_EQ(sub.data["entries"][1]["type"], "other");
    EXPECT_EQ(sub.data["entries"][1]["mtime"], static_cast<Json::Int64>(kLinkTime));
}

// A neighbour swaps the listed folder with another (RENAME_EXCHANGE) again and again: each
// listing is of one folder, with its own links judged, never with another's entry of that name.
TEST_F(FolderTest, ASwappedFolderIsListedWithItsOwnLinks) {
    const std::string swap = Tree().ShareDir() + "/swap";
    fs::create_directories(swap + "/cur");
    fs::create_directories(swap + "/alt");
    Tree().MakeFile("swap/cur/i-am-cur", "");
    // The name x is in both folders: here a link out of the share, in alt a file of 1000 bytes. A
    // listing that took its names from one folder and looked x up in the other would show a file
    // with size 1000.
    fs::create_symlink(Tree().Path("private/secret.txt"), swap + "/cur/x");
    Tree().MakeFile("swap/alt/x", std::string(1000, 'x'));
    const std::string cur = swap + "/cur";
    const std::string alt = swap + "/alt";
    const pid_t neighbour = fork();
    ASSERT_GE(neighbour, 0);
    if (neighbour == 0) {
        // The kernel kills the neighbour when its parent dies, so the endless loop does not
        // outlive a test run that is cut short.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) {
            // The exchange is one atomic step, so the name cur exists throughout; two plain
            // renames would leave moments without it.
            syscall(SYS_renameat2, AT_FDCWD, cur.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE);
        }
    }
    int listings = 0;
    int wrong = 0;
    Json::Value example;
    for (int request = 0; request < 200; ++request) {
        const Reply reply = Folder("/files/swap/cur");
        // Only successful listings are judged; a request that failed during the swapping says
        // nothing about mixed entries.
        if (reply.code != 0) {
            continue;
        }
        const Json::Value& entries = reply.data["entries"];
        // cur has two entries, i-am-cur before x by byte order, while alt has x alone. The marker
        // thus proves which folder was listed.
        if (entries.size() != 2 || entries[0]["name"] != "i-am-cur") {
            continue;  // the other folder's listing
        }
        ++listings;
        if (entries[1]["type"] != "other" || entries[1]["size"] != 0) {
            ++wrong;
            example = entries[1];
        }
    }
    // The neighbour is killed and reaped before the folders it swaps are removed. The checks wait
    // until after that, so a failed one leaves neither a running process nor a swap folder, which
    // the exact listing of the share's root would count as an extra entry.
    kill(neighbour, SIGKILL);
    waitpid(neighbour, nullptr, 0);
    fs::remove_all(swap);
    // Without a single listing of cur, a count of zero wrong ones would prove nothing.
    EXPECT_GT(listings, 0);
    EXPECT_EQ(wrong, 0) << "of " << listings << ", such as " << example;
}

// The code tells why a path is refused: 1003 malformed, 407 share not listed for the user, 1005
// out of the share, 1008 missing, 1012 not a folder, 1007 not readable, 1009 name too long, 1011
// link loop. The share is judged before any parent step, so /private/../files is 407 although it
// would lead back to files.
TEST_F(FolderTest, HostilePaths) {
    // Longer than the 255 bytes that Linux allows for one name.
    const std::string longName(300, 'n');
    // The row with a NUL gives its length, 17, because a string built from the bare literal would
    // end at the NUL and ask for /files/dir, a folder that answers 0.
    const struct {
        const char* name;
        std::string path;
        int code;
        const char* answered;  // the answer's path when the code is 0
    } rows[] = {
        {"share root", "/files", 0, "/files"},
        {"trailing slash", "/files/", 0, "/files"},
        {"dot and doubled slashes", "/files/./dir//sub/", 0, "/files/dir/sub"},
        {"parent that stays inside", "/files/dir/sub/..", 0, "/files/dir"},
        {"folder link inside", "/files/dir.lnk", 0, "/files/dir"},
        {"absolute folder link inside", "/files/abs-dir.lnk/sub", 0, "/files/dir/sub"},
        {"parent of the share", "/files/..", 1005, nullptr},
        {"parents out of the share", "/files/dir/../../private", 1005, nullptr},
        {"relative link out", "/files/out-dir.lnk", 1005, nullptr},
        {"absolute link out", "/files/abs-out-dir.lnk", 1005, nullptr},
        {"absolute link to the share's parent", "/files/abs-parent.lnk", 1005, nullptr},
        {"dangling link inside, missing as any name", "/files/dangling.lnk", 1008, nullptr},
        {"dangling link out", "/files/dangling-out.lnk", 1005, nullptr},
        {"link loop", "/files/loop.lnk", 1011, nullptr},
        {"NUL inside", std::string("/files/dir\0/../..", 17), 1003, nullptr},
        {"no leading slash", "files", 1003, nullptr},
        {"empty", "", 1003, nullptr},
        {"share not listed", "/private", 407, nullptr},
        {"below a share not listed", "/private/../files", 407, nullptr},
        {"no such share", "/nosuch", 407, nullptr},
        {"a file", "/files/a.txt", 1012, nullptr},
        {"a link to a file", "/files/inside.lnk", 1012, nullptr},
        {"a FIFO, never opened", "/files/never.fifo", 1012, nullptr},
        {"missing", "/files/missing", 1008, nullptr},
        {"below a missing folder", "/files/missing/deeper", 1008, nullptr},
        {"below a file", "/files/a.txt/x", 1008, nullptr},
        {"folder nobody may read", "/files/closed", 1007, nullptr},
        {"name too long", "/files/" + longName, 1009, nullptr},
    };
    for (const auto& row : rows) {
        const Reply reply = Folder(row.path);
        EXPECT_EQ(reply.code, row.code) << row.name << " " << reply.failure;
        if (row.code == 0) {
            EXPECT_EQ(reply.data["path"], row.answered) << row.name;
        } else {
            // A refusal must come without data, so that it tells no more than its code.
            EXPECT_TRUE(reply.data.isNull()) << row.name << " " << reply.data;
        }
    }
}

// An offset may be digits as text or a whole number, up to 18446744073709551615, the largest
// 64-bit value; one more answers 101. A limit must lie in 1 to 5000. An offset beyond the last
// entry is in shape and answers 0.
TEST_F(FolderTest, ParametersOutOfShapeAnswer101) {
    // Null makes Paged leave the parameter out, so each row tests one parameter alone.
    const Json::Value none;
    const struct {
        const char* name;
        Json::Value offset;
        Json::Value limit;
        int code;
    } rows[] = {
        {"offset as text", "2", none, 0},
        {"offset as number", 2, none, 0},
        {"offset with leading zeros", "0002", none, 0},
        {"largest offset", "18446744073709551615", none, 0},
        {"limit of one", none, "1", 0},
        {"limit of 5000", none, 5000, 0},
        {"negative offset", "-1", none, 101},
        {"negative offset number", -1, none, 101},
        {"offset with a plus", "+1", none, 101},
        {"offset with blanks", " 1", none, 101},
        {"fractional offset", "1.5", none, 101},
        {"fractional offset number", 1.5, none, 101},
        {"empty offset", "", none, 101},
        {"offset past 64 bits", "18446744073709551616", none, 101},
        {"offset as array", Json::Value(Json::arrayValue), none, 101},
        {"limit of zero", none, "0", 101},
        {"limit over 5000", none, "5001", 101},
        {"limit as word", none, "all", 101},
    };
    for (const auto& row : rows) {
        const Reply reply = Paged("/files/paged", row.offset, row.limit);
        EXPECT_EQ(reply.code, row.code) << row.name << " " << reply.failure;
    }
    Json::Value numberPath(Json::objectValue);
    numberPath["path"] = 5;
    // The first request has no path, the second a number for one. Offsets may be numbers, but a
    // path is not converted.
    for (const Json::Value& params : {Json::Value(Json::objectValue), numberPath}) {
        EXPECT_EQ(Request("nobody", "folder", params).code, 101) << params;
    }
}

TEST_F(FolderTest, WindowsTileTheSortedEntries) {
    const std::vector<std::string> all = {"d1", "d2", "d3", ".f0", "f1", "f2", "f3"};
    const Json::Value none;
    EXPECT_EQ(Names(Paged("/files/paged", none, none)), all);
    std::vector<std::string> tiled;
    // Offsets 0, 3 and 6 give windows of 3, 3 and 1 of the seven entries; joined, they must match
    // the full list with no gap and no repeat.
    for (int offset = 0; offset < 9; offset += 3) {
        const Reply window = Paged("/files/paged", offset, 3);
        ASSERT_EQ(window.code, 0) << window.failure;
        // The total counts the whole folder, not the window.
        EXPECT_EQ(window.data["total"], 7);
        const std::vector<std::string> names = Names(window);
        tiled.insert(tiled.end(), names.begin(), names.end());
    }
    EXPECT_EQ(tiled, all);
    // 7 is the first offset past the end. The other is the largest 64-bit value, where adding a
    // limit to the offset would wrap round to a small number.
    for (const Json::Value& past : {Json::Value(7), Json::Value("18446744073709551615")}) {
        const Reply reply = Paged("/files/paged", past, none);
        ASSERT_EQ(reply.code, 0) << reply.failure;
        EXPECT_EQ(reply.data["total"], 7);
        // The entries must be an empty array here; null or a missing member would fail.
        EXPECT_EQ(reply.data["entries"], Json::Value(Json::arrayValue));
    }
}

// Of the 5001 entries, offset 5000 leaves one, named 15000, and offset 4999 leaves two, fewer than
// the default of 1000. The second row shows that the largest limit still stops one entry short of
// the whole folder.
TEST_F(FolderTest, BigFolderDefaultsTo1000AndGivesAtMost5000) {
    const Json::Value none;
    const struct {
        Json::Value offset;
        Json::Value limit;
        std::size_t count;
        const char* first;
    } rows[] = {
        {none, none, 1000, "10000"},
        {none, 5000, 5000, "10000"},
        {5000, 5000, 1, "15000"},
        {4999, none, 2, "14999"},
    };
    for (const auto& row : rows) {
        const Reply reply = Paged("/files/big", row.offset, row.limit);
        ASSERT_EQ(reply.code, 0) << reply.failure;
        EXPECT_EQ(reply.data["total"], kBigFolder);
        const std::vector<std::string> names = Names(reply);
        // Stops the test on a wrong count, since front() on an empty vector is undefined.
        ASSERT_EQ(names.size(), row.count) << row.offset << " " << row.limit;
        EXPECT_EQ(names.front(), row.first);
    }
}

}  // namespace
}  // namespace browse_test
