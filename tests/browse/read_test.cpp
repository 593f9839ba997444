// "read": a small regular file's bytes, through the same resolution and codes as "folder",
// with the login user's rights; never a FIFO or a device, never more than 1 MiB.
#include "browse_harness.h"
#include "http_client.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace browse_test {
namespace {

namespace fs = std::filesystem;

// 1 << 20 is 1048576 bytes, the largest size still answered: a file of kMost bytes comes back
// whole, one of kMost + 1 is refused with 1013.
constexpr std::size_t kMost = 1 << 20;

class ReadTest : public BrowseTest {
protected:
    // Hides the base class's function of the same name, so that one has to be called here by name,
    // and first, before Tree() is used.
    static void SetUpTestSuite() {
        BrowseTest::SetUpTestSuite();
        // Without root the tree is left unfilled: mknod needs root for a device node, and
        // root-only is closed to nobody only when another user owns it.
        if (geteuid() != 0) {
            return;
        }
        const testkit::ShareTree& tree = Tree();
        const std::string share = tree.ShareDir();
        tree.MakeFile("sums.md5", "d41d8cd98f00b204e9800998ecf8427e  empty\n");
        tree.MakeFile("empty", "");
        // The length is given because the first byte is NUL: built from the literal alone the
        // string would be empty. The four bytes 00 ff 0a e9 are not valid UTF-8 either, so they
        // show that content is carried as bytes, not as text.
        tree.MakeFile("binary", std::string("\0\xff\n\xe9", 4));
        tree.MakeFile("exactly 1 MiB", std::string(kMost, 'm'));
        tree.MakeFile("one byte more", std::string(kMost + 1, 'm'));
        tree.MakeFile("dir/inner.txt", "inner\n");
        // The full stop ends the hex escape, so the name holds the single byte e9, which is not
        // valid UTF-8 before a full stop.
        tree.MakeFile("bad-\xe9.md5", "latin\n");
        // Owner-only mode on a file made by root: nobody finds it but cannot open it, which must
        // give 1007 and not 1008.
        chmod(tree.MakeFile("root-only", "secret\n").c_str(), 0600);
        tree.MakeFifo("never.fifo");
        // A device inside the share: opening /dev/tty-like nodes would wake a driver.
        mknod((share + "/null.dev").c_str(), S_IFCHR | 0666, makedev(1, 3));
        // A link's relative target counts from the folder that holds the link, so this one stays
        // in the share, while the next climbs one level out of it.
        fs::create_symlink("dir/inner.txt", share + "/inside.lnk");
        fs::create_symlink("../private/secret.txt", share + "/out.lnk");
        fs::create_symlink("/dev/zero", share + "/zero.lnk");
        fs::create_symlink("nowhere", share + "/dangling.lnk");
        std::ofstream(tree.Path("private/secret.txt")) << "the secret\n";
        // Readable by everyone, so that the refusal of out.lnk cannot come from the file's own
        // mode: 1005 has to come from where the link leads.
        chmod(tree.Path("private/secret.txt").c_str(), 0644);
    }

    static Reply Read(const std::string& path) {
        Json::Value params(Json::objectValue);
        params["path"] = path;
        return Request("nobody", "read", params);
    }
};

TEST_F(ReadTest, AnswersTheBytesOfSmallRegularFiles) {
    const struct {
        std::string path;
        std::string answered;  // the resolved path
        std::string content;
    } rows[] = {
        {"/files/sums.md5", "/files/sums.md5", "d41d8cd98f00b204e9800998ecf8427e  empty\n"},
        {"/files/empty", "/files/empty", ""},
        {"/files/binary", "/files/binary", std::string("\0\xff\n\xe9", 4)},
        {"/files/exactly 1 MiB", "/files/exactly 1 MiB", std::string(kMost, 'm')},
        {"/files/./dir//../dir/inner.txt", "/files/dir/inner.txt", "inner\n"},
        {"/files/inside.lnk", "/files/dir/inner.txt", "inner\n"},
    };
    // The rows with dots, a doubled slash or a link must answer the path they resolve to:
    // inside.lnk is answered as /files/dir/inner.txt.
    for (const auto& row : rows) {
        const Reply reply = Read(row.path);
        // Stops the test at the first refusal, since the checks below need the data of a
        // successful answer.
        ASSERT_EQ(reply.code, 0) << row.path << " " << reply.failure;
        EXPECT_EQ(reply.data["path"], row.answered);
        // path_bytes appears only where path cannot hold the name exactly, so for these valid
        // UTF-8 names it must be absent.
        EXPECT_FALSE(reply.data.isMember("path_bytes")) << row.path;
        // The size counts the file's bytes, not the encoded text: the binary file has size 4
        // although its content, AP8K6Q==, is 8 characters long.
        EXPECT_EQ(reply.data["size"].asUInt64(), row.content.size()) << row.path;
        EXPECT_EQ(reply.data["content"], testkit::Base64(row.content)) << row.path;
    }
    const Reply latin = Read("/files/bad-\xe9.md5");
    ASSERT_EQ(latin.code, 0) << latin.failure;
    // The bytes ef bf bd are U+FFFD, which stands in for the invalid byte e9. The name can't be
    // recovered from that text, so path_bytes carries the true bytes in Base64.
    EXPECT_EQ(latin.data["path"], "/files/bad-\xef\xbf\xbd.md5");
    EXPECT_EQ(latin.data["path_bytes"], testkit::Base64("/files/bad-\xe9.md5"));
}

TEST_F(ReadTest, RefusesWhatFolderRefusesAndWhatIsNoSmallRegularFile) {
    // A share that exists but is not listed for the user gets the same 407 as one that does not
    // exist. Where a path leads is judged before what it is: zero.lnk leads to a device but gets
    // 1005, not 1014. A dangling link whose target would lie inside the share counts as missing,
    // 1008.
    const struct {
        const char* name;
        // A JSON value rather than a string, because the first row sends the number 5.
        Json::Value path;
        int code;
    } rows[] = {
        {"path not text", 5, 101},
        {"share not listed", "/private/secret.txt", 407},
        {"no such share", "/nosuch/x", 407},
        {"malformed", "files/sums.md5", 1003},
        {"parent out of the share", "/files/../private/secret.txt", 1005},
        {"link out", "/files/out.lnk", 1005},
        {"link to a device outside", "/files/zero.lnk", 1005},
        {"missing", "/files/missing.md5", 1008},
        {"dangling link inside", "/files/dangling.lnk", 1008},
        {"below a file", "/files/sums.md5/x", 1008},
        {"the user may not read it", "/files/root-only", 1007},
        {"larger than 1 MiB", "/files/one byte more", 1013},
        {"a folder", "/files/dir", 1014},
        {"the share's folder", "/files", 1014},
        {"a FIFO, never opened", "/files/never.fifo", 1014},
        {"a device, never opened", "/files/null.dev", 1014},
    };
    for (const auto& row : rows) {
        Json::Value params(Json::objectValue);
        params["path"] = row.path;
        const Reply reply = Request("nobody", "read", params);
        EXPECT_EQ(reply.code, row.code) << row.name << " " << reply.failure;
        // A refusal must carry no data at all, so nothing about the file slips out beside the
        // code.
        EXPECT_TRUE(reply.data.isNull()) << row.name << " " << reply.data;
    }
    // With no parameters, the missing path gets the same code as a path that is not text.
    EXPECT_EQ(Request("nobody", "read").code, 101);
}

}  // namespace
}  // namespace browse_test
