// Hostile input through the real host, one row per case: each answers its
// code or runs its task to the expected end, never gives away the digest of
// a file that "nobody" may not list or read, and leaves every record that
// existed before it (another user's above all) byte for byte as it was.
#include "hostile_fixture.h"
#include "reference_md5.h"

#include <sys/stat.h>

#include <cctype>
#include <iostream>

namespace hostile {
namespace {

// The answer to every stop, also for an id that is malformed, unknown or another user's. It
// therefore tells the caller nothing about whether such a task exists; the comparison of records
// shows that nothing was touched.
const std::string kStopped = "{\"success\":true,\"data\":null}";

// Each entry of params is one whole argument, "name=value", and reaches the host without a shell,
// so blanks, newlines and quotes in it are literal.
struct CommandRow {
    std::string name;
    std::string user;
    int version;
    std::string method;
    std::vector<std::string> params;
    Expect expect;
};

// An empty remoteUser means a request without a login, and an empty body means a GET. The query is
// sent as written, so a row must do its own percent-encoding.
struct CgiRow {
    std::string name;
    std::string remoteUser;
    std::string query;
    std::string body;
    Expect expect;
};

// Builds the long inputs. Linux takes at most 128 KiB in one argument, and a longer one would fail
// the start of the host and not test it: 8000 pieces of 15 bytes are 120000 and still fit.
std::string Repeated(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

std::string Upper(std::string text) {
    for (char& c : text) {
        // The cast is needed because toupper is undefined for a negative char.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// Adds nothing; it gives the tests of this file a suite name of their own over the shared tree.
class HostileInput : public HostileRequests {};

TEST_F(HostileInput, CommandLineRows) {
    // The name holds "= " and 32 hex digits, like a line that reports a digest. Its row expects
    // the digest of the content, so a reader of the tool's output that stops at the first such
    // pattern fails.
    MakeFile("x= d41d8cd98f00b204e9800998ecf8427e", "forged digest in the name\n");
    // Must reach the digest tool as a file and not as an option.
    MakeFile("--help", "an option's name\n");
    // These bytes are no valid UTF-8. They have to arrive at the file system unchanged, since a
    // name repaired on the way would not be found.
    MakeFile("bad\xe9\xff.txt", "invalid UTF-8\n");
    // The suite runs as root, so root owns the file and mode 0600 shuts "nobody" out. The path
    // itself is in order, so the start succeeds and the refusal comes as an error item of the
    // task.
    chmod(MakeFile("root-only.txt", "only root reads this\n").c_str(), 0600);
    // Linux counts the closing NUL in its limit of 4096, so 4095 bytes is the longest path it
    // takes whole. The two files stand on either side of that edge, and their different letters
    // keep the folders apart.
    const std::string fits = MakeDeepFile('p', 4095);
    const std::string tooLong = MakeDeepFile('q', 4096);
    // Its real path fits, but not with a missing name of a few dozen bytes below it.
    const std::string deepFolder = fits.substr(0, fits.rfind('/') + 1);
    const std::string path = "file_path=";
    const std::string their = theirTaskId_;

    // The codes separate the ways to fail. 407 is a path that does not begin in a listed share,
    // 1005 one that begins there and leaves it, 418 a last name that is not there, 1009 one too
    // long and 1011 a loop. 101 means not exactly one path, which is why version 1 gives it for a
    // comma and version 2 for an array of two. 599 is an unknown task and 1001 an unusable user. A
    // path that climbs and comes back inside is accepted.
    std::vector<CommandRow> rows = {
        {"parent of nothing", "nobody", 2, "start", {path + ".."}, Code(407)},
        {"two parents", "nobody", 2, "start", {path + "../.."}, Code(407)},
        {"parent out of the share",
         "nobody",
         2,
         "start",
         {path + "/files/../private/secret.txt"},
         Code(1005)},
        {"parents out from a folder",
         "nobody",
         2,
         "start",
         {path + "/files/dir/../../private/secret.txt"},
         Code(1005)},
        {"parent that stays inside",
         "nobody",
         2,
         "start",
         {path + "/files/dir/../a.txt"},
         DigestOf("a.txt")},
        {"doubled leading slash", "nobody", 2, "start", {path + "//files/a.txt"}, Code(407)},
        {"dot component", "nobody", 2, "start", {path + "/files/./a.txt"}, DigestOf("a.txt")},
        {"doubled inner slashes",
         "nobody",
         1,
         "start",
         {path + "/files//dir//b.txt"},
         DigestOf("dir/b.txt")},
        {"NUL inside a version 2 array",
         "nobody",
         2,
         "start",
         {path + R"(["/files/a.txt\u0000/../../private/secret.txt"])"},
         Code(1003)},
        {"NUL alone", "nobody", 2, "start", {path + R"(["\u0000"])"}, Code(407)},
        {"newline after the name", "nobody", 2, "start", {path + "/files/a.txt\n"}, Code(418)},
        {"newline, then parents",
         "nobody",
         2,
         "start",
         {path + "/files/a.txt\n/../../private/secret.txt"},
         Code(1005)},
        {"only \"= \"", "nobody", 2, "start", {path + "= "}, Code(407)},
        {"name ending in a forged digest",
         "nobody",
         1,
         "start",
         {path + "/files/x= d41d8cd98f00b204e9800998ecf8427e"},
         DigestOf("x= d41d8cd98f00b204e9800998ecf8427e")},
        {"leading dash", "nobody", 2, "start", {path + "-x"}, Code(407)},
        {"name of an option", "nobody", 2, "start", {path + "/files/--help"}, DigestOf("--help")},
        {"invalid UTF-8, missing", "nobody", 2, "start", {path + "/files/\xff\xfe"}, Code(418)},
        {"invalid UTF-8 name",
         "nobody",
         2,
         "start",
         {path + "/files/bad\xe9\xff.txt"},
         DigestOf("bad\xe9\xff.txt")},
        {"real path of 4095 bytes",
         "nobody",
         2,
         "start",
         {path + "/files/" + fits},
         DigestOf(fits)},
        {"real path of 4096 bytes", "nobody", 2, "start", {path + "/files/" + tooLong}, Code(1009)},
        {"missing name that overflows the real path",
         "nobody",
         2,
         "start",
         {path + "/files/" + deepFolder +
          std::string(4100 - ShareDir().size() - 1 - deepFolder.size(), 'm')},
         Code(418)},
        {"path longer than the kernel takes",
         "nobody",
         2,
         "start",
         {path + "/files/" + Repeated("d/", 2100)},
         Code(1009)},
        {"component longer than a name",
         "nobody",
         2,
         "start",
         {path + "/files/" + std::string(300, 'n')},
         Code(1009)},
        {"symlink out of the share", "nobody", 2, "start", {path + "/files/out.lnk"}, Code(1005)},
        {"symlink into a share not listed",
         "nobody",
         2,
         "start",
         {path + "/files/private.lnk/secret.txt"},
         Code(1005)},
        {"symlink that stays inside",
         "nobody",
         2,
         "start",
         {path + "/files/inside.lnk"},
         DigestOf("a.txt")},
        {"symlink to /dev/zero", "nobody", 2, "start", {path + "/files/zero.lnk"}, Code(1005)},
        {"symlink loop", "nobody", 2, "start", {path + "/files/loop.lnk"}, Code(1011)},
        {"loop of an absolute and a relative link",
         "nobody",
         2,
         "start",
         {path + "/files/loop-a.lnk"},
         Code(1011)},
        {"absolute symlink that stays inside",
         "nobody",
         2,
         "start",
         {path + "/files/abs-inside.lnk"},
         DigestOf("a.txt")},
        {"absolute folder symlink that stays inside",
         "nobody",
         2,
         "start",
         {path + "/files/abs-dir.lnk/b.txt"},
         DigestOf("dir/b.txt")},
        {"relative symlink through an absolute one",
         "nobody",
         2,
         "start",
         {path + "/files/rel-to-abs.lnk"},
         DigestOf("dir/b.txt")},
        {"absolute symlink into a share not listed",
         "nobody",
         2,
         "start",
         {path + "/files/abs-private.lnk"},
         Code(1005)},
        {"absolute symlink to the share's parent",
         "nobody",
         2,
         "start",
         {path + "/files/abs-parent.lnk/private/secret.txt"},
         Code(1005)},
        {"parents out through an absolute symlink",
         "nobody",
         2,
         "start",
         {path + "/files/abs-dotdot.lnk"},
         Code(1005)},
        {"dangling symlink inside",
         "nobody",
         2,
         "start",
         {path + "/files/dangling.lnk"},
         Code(418)},
        {"dangling symlink out",
         "nobody",
         2,
         "start",
         {path + "/files/dangling-out.lnk"},
         Code(1005)},
        {"share not listed", "nobody", 2, "start", {path + "/private/secret.txt"}, Code(407)},
        {"file the user may not read",
         "nobody",
         2,
         "start",
         {path + "/files/root-only.txt"},
         ErrorItemFor("root-only.txt")},
        {"folder", "nobody", 2, "start", {path + "/files/dir"}, ErrorItemFor("dir")},
        {"the share's own folder", "nobody", 2, "start", {path + "/files"}, ErrorItemFor("")},
        {"FIFO", "nobody", 2, "start", {path + "/files/never.fifo"}, RunsUntilStopped()},

        {"array of none", "nobody", 2, "start", {path + "[]"}, Code(101)},
        {"array of one", "nobody", 2, "start", {path + R"(["/files/a.txt"])"}, DigestOf("a.txt")},
        {"array of two",
         "nobody",
         2,
         "start",
         {path + R"(["/files/a.txt","/files/dir/b.txt"])"},
         Code(101)},
        {"array of a number", "nobody", 2, "start", {path + "[5]"}, Code(407)},
        {"number", "nobody", 2, "start", {path + "5"}, Code(407)},
        {"object", "nobody", 2, "start", {path + R"({"path":"/files/a.txt"})"}, Code(407)},
        {"version 1 takes an array as text",
         "nobody",
         1,
         "start",
         {path + R"(["/files/a.txt"])"},
         Code(407)},
        {"version 1 splits at commas",
         "nobody",
         1,
         "start",
         {path + "/files/a.txt,/files/dir/b.txt"},
         Code(101)},
        {"huge value",
         "nobody",
         2,
         "start",
         {path + "/files/" + std::string(120 * 1024, 'h')},
         Code(1009)},
        {"huge array",
         "nobody",
         2,
         "start",
         {path + "[" + Repeated("\"/files/a.txt\",", 8000) + "\"/files/a.txt\"]"},
         Code(101)},
        {"deeply nested arrays", "nobody", 2, "start", {path + std::string(60000, '[')}, Code(407)},
        {"no file_path", "nobody", 2, "start", {}, Code(101)},

        {"status of an empty id", "nobody", 2, "status", {"taskid="}, Code(599)},
        {"stop of an empty id", "nobody", 2, "stop", {"taskid="}, Line(kStopped)},
        {"status of ..", "nobody", 2, "status", {"taskid=.."}, Code(599)},
        {"stop of ..", "nobody", 1, "stop", {"taskid=.."}, Line(kStopped)},
        {"status through another user's folder",
         "nobody",
         2,
         "status",
         {"taskid=../zuvo-tasks-daemon/" + their},
         Code(599)},
        {"stop through another user's folder",
         "nobody",
         2,
         "stop",
         {"taskid=../zuvo-tasks-daemon/" + their},
         Line(kStopped)},
        {"status of a very long id",
         "nobody",
         2,
         "status",
         {"taskid=" + std::string(100000, 'a')},
         Code(599)},
        {"stop of a very long id",
         "nobody",
         2,
         "stop",
         {"taskid=" + std::string(100000, 'a')},
         Line(kStopped)},
        {"status of another user's real id", "nobody", 2, "status", {"taskid=" + their}, Code(599)},
        {"stop of another user's real id",
         "nobody",
         1,
         "stop",
         {"taskid=" + their},
         Line(kStopped)},
        {"status of the own id in upper case",
         "nobody",
         2,
         "status",
         {"taskid=" + Upper(ownTaskId_)},
         Code(599)},
        {"status of the own id and a newline",
         "nobody",
         2,
         "status",
         {"taskid=" + ownTaskId_ + "\n"},
         Code(599)},
        {"another user stops nobody's task",
         "daemon",
         2,
         "stop",
         {"taskid=" + ownTaskId_},
         Line(kStopped)},

        {"unknown user", "zuvo-no-such-user", 2, "start", {path + "/files/a.txt"}, Code(1001)},
        {"user ..", "..", 2, "start", {path + "/files/a.txt"}, Code(1001)},
        {"user with a slash", "nobody/..", 2, "status", {"taskid=" + ownTaskId_}, Code(1001)},
        {"user that climbs to another", "../daemon", 2, "stop", {"taskid=" + their}, Code(1001)},
    };
    // Added afterwards because both its presence and its expected end depend on what
    // SetUpTestSuite found out about this machine.
    if (deviceMade_) {
        // Where the file system opens devices the worker reads for ever; elsewhere openssl fails.
        rows.push_back({"device node like /dev/zero",
                        "nobody",
                        2,
                        "start",
                        {path + "/files/zero.dev"},
                        devicesOpen_ ? RunsUntilStopped() : ErrorItemFor("zero.dev")});
    } else {
        // Says so in the log, as the test would otherwise pass with no sign that a row was left
        // out.
        std::cout << "[   NOTE   ] no device node row: mknod is not permitted here\n";
    }

    // The rows share one tree and one store and run in this order; a failed expectation does not
    // keep the later ones from running.
    for (const CommandRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Taken anew for each row, so it also covers the tasks that earlier rows started and
        // finished.
        const auto before = StoreFiles();
        Check(Command(row.user, row.version, row.method, row.params), row.expect);
        // Matters most for the stop rows: they answer success, and only this shows that the record
        // they named is still there, unchanged.
        ExpectKept(before);
    }
    // Equal bytes alone would not prove that the task still works, so its owner asks for it once
    // more after every attempt on it.
    EXPECT_EQ(Command("daemon", 2, "status", {"taskid=" + their}).envelope["data"]["md5"],
              testkit::Md5OfText("alpha\n"));
}

// The same host and the same checks, now behind the decoding of a query or a form body.
TEST_F(HostileInput, CgiRows) {
    // This name and the next are told apart only by the decoding: "a+b" has to become "a b", while
    // "1%2B1" has to become "1+1".
    MakeFile("a b.txt", "a blank\n");
    MakeFile("1+1.txt", "a plus\n");
    MakeFile("bad\xe9\xfe.txt", "invalid UTF-8 again\n");
    // Stops before the file parameter, so that one row can spell the parameter's name with an
    // encoded NUL in it.
    const std::string start = "api=ZUVO.Tarnel.MD5&version=2&method=start";
    // Serves as a query and as a form body alike, since both have the same encoding.
    const std::string path = start + "&file_path=";

    // Decoding happens once. "%2E%2E" becomes ".." and leaves the share, code 1005, but
    // "%252e%252e" becomes the plain name "%2e%2e", a folder that does not exist, code 1008.
    // Requests that cannot be taken apart give 908 before any path is looked at: a bad escape, an
    // encoded NUL, a parameter in both query and body, a body of 1 MiB. The body of about 60 KiB
    // is read whole and fails only on the length of its path, with 1009.
    const std::vector<CgiRow> rows = {
        {"encoded slashes", "nobody", path + "%2Ffiles%2Fa.txt", "", DigestOf("a.txt")},
        {"encoded dots", "nobody", path + "/files/%2E%2E/private/secret.txt", "", Code(1005)},
        {"lower-case encoded dots", "nobody", path + "/files/%2e%2e/private/secret.txt", "",
         Code(1005)},
        {"everything encoded", "nobody",
         path + "%2F%66%69%6C%65%73%2F%2E%2E%2Fprivate%2Fsecret.txt", "", Code(1005)},
        {"double-encoded dots stay a name", "nobody", path + "/files/%252e%252e/private/secret.txt",
         "", Code(1008)},
        {"double-encoded slashes stay a name", "nobody",
         path + "/files%252F..%252Fprivate%252Fsecret.txt", "", Code(407)},
        {"encoded NUL", "nobody", path + "/files/a.txt%00/../../private/secret.txt", "", Code(908)},
        {"encoded NUL alone", "nobody", path + "%00", "", Code(908)},
        {"encoded NUL in a parameter name", "nobody", start + "&file%00_path=/files/a.txt", "",
         Code(908)},
        {"encoded newline", "nobody", path + "/files/a.txt%0A", "", Code(418)},
        {"plus is a blank", "nobody", path + "/files/a+b.txt", "", DigestOf("a b.txt")},
        {"encoded plus", "nobody", path + "/files/1%2B1.txt", "", DigestOf("1+1.txt")},
        {"malformed encoding", "nobody", path + "/files/%zz", "", Code(908)},
        {"truncated encoding", "nobody", path + "/files/a.txt%2", "", Code(908)},
        {"encoded invalid UTF-8", "nobody", path + "/files/bad%E9%FE.txt", "",
         DigestOf("bad\xe9\xfe.txt")},
        {"array in a form body", "nobody", "", path + "%5B%22%2Ffiles%2Fa.txt%22%5D",
         DigestOf("a.txt")},
        {"file_path in query and body", "nobody", path + "/files/a.txt",
         "file_path=/files/dir/b.txt", Code(908)},
        {"body of 1 MiB", "nobody", "", path + std::string(1024 * 1024, 'm'), Code(908)},
        {"body just under the limit", "nobody", "", path + "/files/" + std::string(60 * 1024, 'u'),
         Code(1009)},
        {"no login user", "", path + "/files/a.txt", "", Code(907)},
        {"login user ..", "..", path + "/files/a.txt", "", Code(1001)},
        {"login user with a slash", "nobody/../root", path + "/files/a.txt", "", Code(1001)},
        {"encoded climb to another user's task", "nobody",
         "api=ZUVO.Tarnel.MD5&version=2&method=status&taskid=..%2Fzuvo-tasks-daemon%2F" +
             theirTaskId_,
         "", Code(599)},
    };
    for (const CgiRow& row : rows) {
        SCOPED_TRACE(row.name);
        const auto before = StoreFiles();
        // Only the request itself goes through CGI. Check asks for status on the command line, so
        // a row with a digest also shows that both ways of starting the host use the same task
        // store.
        Check(Cgi(row.remoteUser, row.query, row.body), row.expect);
        // Covers the row with the encoded climb to daemon's task, whose code alone would not show
        // whether the record was touched.
        ExpectKept(before);
    }
}

}  // namespace
}  // namespace hostile
