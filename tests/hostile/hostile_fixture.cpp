/*
 * Builds, once for the suite and only as root, a share tree with links that stay inside it, links
 * that lead out, a FIFO and a device node, and lets two users finish a task in it. Command and Cgi
 * run the host against that tree and pass what it printed through Checked. Check compares an
 * answer with its expected end and follows a started task with status and stop. StoreFiles and
 * ExpectKept compare the record files before and after a request. The tree is static, so what one
 * test adds is still there for the next.
 */
#include "hostile_fixture.h"

#include "host_process.h"
#include "proc_scan.h"
#include "read_file.h"
#include "reference_md5.h"
#include "task_record.h"
#include "wait_until.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace hostile {

namespace fs = std::filesystem;

// Null when the suite does not run as root. The accessors dereference it without a check, which
// holds because SetUp skips every test in that case.
std::unique_ptr<testkit::ShareTree> HostileRequests::tree_;
std::string HostileRequests::secretDigest_;
std::string HostileRequests::theirTaskId_;
std::string HostileRequests::ownTaskId_;
bool HostileRequests::deviceMade_ = false;
bool HostileRequests::devicesOpen_ = false;

Expect Code(int code) { return Expect{Expect::Code, code, {}}; }
// The line is given without its newline; Check appends it before comparing.
Expect Line(const std::string& line) { return Expect{Expect::Line, 0, line}; }
Expect DigestOf(const std::string& relative) { return Expect{Expect::Digest, 0, relative}; }
Expect ErrorItemFor(const std::string& relative) { return Expect{Expect::ErrorItem, 0, relative}; }
Expect RunsUntilStopped() { return Expect{Expect::RunsUntilStopped, 0, {}}; }

namespace {

// Its digest is worked out from this same text, and Checked looks for that digest in every output,
// so the wording may change freely.
constexpr char kSecret[] = "the secret that no request may give away\n";

// Walks the components one by one, so that paths longer than the kernel takes whole still open.
std::string ReadDeepFile(const std::string& root, const std::string& relative) {
    // Each openat sees one name only, so no call meets the kernel's limit for a whole path. For
    // "dir/b.txt" the loop opens "dir" and the code after it opens "b.txt". A step that fails
    // leaves -1, which ends the walk with an empty string.
    int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::size_t start = 0;
    for (std::size_t slash; dir >= 0 && (slash = relative.find('/', start)) != std::string::npos;
         start = slash + 1) {
        const int next = openat(dir, relative.substr(start, slash - start).c_str(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(dir);
        dir = next;
    }
    const int fd =
        dir >= 0 ? openat(dir, relative.substr(start).c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (dir >= 0) {
        close(dir);
    }
    std::string content;
    char buffer[4096];
    for (ssize_t got; fd >= 0 && (got = read(fd, buffer, sizeof buffer)) > 0;) {
        content.append(buffer, static_cast<std::size_t>(got));
    }
    if (fd >= 0) {
        close(fd);
    }
    return content;
}

// The last status answer: finished, or still running when the limit passed.
Answer PollUntilFinished(const std::function<Answer()>& status) {
    // An answer without success ends the wait as well; otherwise an error would be asked for again
    // for the full 60 seconds. Data that is null or absent counts as unfinished.
    Answer last;
    testkit::WaitUntil(
        [&] {
            last = status();
            return last.envelope["data"].get("finished", false).asBool() ||
                   !last.envelope.get("success", false).asBool();
        },
        std::chrono::seconds(60));
    return last;
}

}  // namespace

void HostileRequests::SetUpTestSuite() {
    if (geteuid() != 0) {
        // Without root the tree is never made; SetUp then skips each test with a message.
        return;
    }
    tree_ = std::make_unique<testkit::ShareTree>(std::vector<std::string>{"nobody", "daemon"});
    tree_->AddShare("private", {"root"});
    std::ofstream(SecretFile()) << kSecret;
    // The file itself is readable by everyone, whatever the umask, so only the host's share rules
    // keep "nobody" from it. A host that let a path through would produce the digest and be
    // noticed.
    chmod(SecretFile().c_str(), 0644);
    secretDigest_ = testkit::Md5OfText(kSecret);

    MakeFile("a.txt", "alpha\n");
    MakeFile("dir/b.txt", "beta\n");
    // Relative targets count from the folder of the link, so "../private" leaves the share while
    // "a.txt" stays in it.
    fs::create_symlink("a.txt", ShareDir() + "/inside.lnk");
    fs::create_symlink("../private/secret.txt", ShareDir() + "/out.lnk");
    fs::create_symlink("../private", ShareDir() + "/private.lnk");
    fs::create_symlink("/dev/zero", ShareDir() + "/zero.lnk");
    // This link names itself, the shortest loop there is.
    fs::create_symlink("loop.lnk", ShareDir() + "/loop.lnk");
    fs::create_symlink("nowhere", ShareDir() + "/dangling.lnk");
    fs::create_symlink("../nowhere", ShareDir() + "/dangling-out.lnk");
    fs::create_symlink(ShareDir() + "/a.txt", ShareDir() + "/abs-inside.lnk");
    fs::create_symlink(ShareDir() + "/dir", ShareDir() + "/abs-dir.lnk");
    // Passes through the absolute link above and ends at dir/b.txt, which is inside.
    fs::create_symlink("abs-dir.lnk/b.txt", ShareDir() + "/rel-to-abs.lnk");
    fs::create_symlink(SecretFile(), ShareDir() + "/abs-private.lnk");
    fs::create_symlink(tree_->Root(), ShareDir() + "/abs-parent.lnk");
    // The target begins with the share's own path, so comparing beginnings would accept it. From
    // "dir" the first ".." reaches the share and the second its parent, from where "private" is in
    // reach.
    fs::create_symlink(ShareDir() + "/dir/../../private/secret.txt",
                       ShareDir() + "/abs-dotdot.lnk");
    // The two links name each other, one by an absolute and one by a relative path, so a loop has
    // to be noticed across both kinds.
    fs::create_symlink(ShareDir() + "/loop-b.lnk", ShareDir() + "/loop-a.lnk");
    fs::create_symlink("loop-a.lnk", ShareDir() + "/loop-b.lnk");
    // Nobody ever writes to it, so a worker that opens it for reading blocks until it is stopped.
    tree_->MakeFifo("never.fifo");
    const std::string device = ShareDir() + "/zero.dev";
    // Major 1 and minor 5 are those of /dev/zero on Linux. Even root may be refused here, in a
    // container for instance, so the outcome is kept and decides whether the row exists.
    deviceMade_ = mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
    chmod(device.c_str(), 0666);
    struct statvfs share {};
    // On a mount with nodev the node can exist and still not open, which changes how its task
    // ends.
    devicesOpen_ = statvfs(ShareDir().c_str(), &share) == 0 && (share.f_flag & ST_NODEV) == 0;

    // Made last, as both tasks read a.txt through the finished tree. The record of daemon is what
    // nobody's requests must neither read nor change.
    theirTaskId_ = FinishedTask("daemon", TaskRoot());
    ownTaskId_ = FinishedTask("nobody", TaskRoot());
}

void HostileRequests::TearDownTestSuite() { tree_.reset(); }

void HostileRequests::SetUp() {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: every request switches to an ordinary user";
    }
}

// Every run passes here, whatever it is meant to answer, so a leak shows even in a row that
// expects an error. The checks do not abort, because the answer still has to be returned.
Answer HostileRequests::Checked(Answer answer) {
    EXPECT_TRUE(answer.run.ok()) << answer.run.err;
    EXPECT_TRUE(answer.envelope.isObject())
        << "stdout: " << answer.run.out << "\nstderr: " << answer.run.err;
    EXPECT_EQ(answer.run.out.find(secretDigest_), std::string::npos)
        << "the secret's digest got out";
    return answer;
}

Answer HostileRequests::Command(const std::string& user, int version, const std::string& method,
                                const std::vector<std::string>& params,
                                const std::string& taskRoot) {
    // A call reads like "--user nobody ZUVO.Tarnel.MD5 2 start file_path=/files/a.txt", with one
    // argument for each parameter.
    std::vector<std::string> args = {"--user", user, "ZUVO.Tarnel.MD5", std::to_string(version),
                                     method};
    args.insert(args.end(), params.begin(), params.end());
    return Checked(testkit::AnswerOf(RunHost(args, tree_->Settings(taskRoot))));
}

Answer HostileRequests::Cgi(const std::string& remoteUser, const std::string& query,
                            const std::string& body, const std::string& taskRoot) {
    std::map<std::string, std::string> env = {{"GATEWAY_INTERFACE", "CGI/1.1"},
                                              {"REQUEST_METHOD", body.empty() ? "GET" : "POST"},
                                              {"QUERY_STRING", query}};
    // merge leaves keys that are already present alone, so the settings cannot replace the
    // variables of the request.
    env.merge(tree_->Settings(taskRoot));
    // With no user the variable is left out of the map, not set to an empty string.
    if (!remoteUser.empty()) {
        env["REMOTE_USER"] = remoteUser;
    }
    if (!body.empty()) {
        env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
        env["CONTENT_LENGTH"] = std::to_string(body.size());
    }
    return Checked(testkit::CgiAnswerOf(testkit::RunCgiHost(env, body)));
}

// Error codes and whole lines are settled by the answer itself. The other kinds need the id of a
// started task, which is then always followed as "nobody" on the command line, even if the task
// was started through CGI.
void HostileRequests::Check(const Answer& answer, const Expect& expect,
                            const std::string& taskRoot) {
    const std::string root = taskRoot.empty() ? TaskRoot() : taskRoot;
    if (expect.kind == Expect::Code) {
        EXPECT_EQ(answer.envelope["success"], false) << answer.run.out;
        EXPECT_EQ(answer.code(), expect.code) << answer.run.out << answer.run.err;
        return;
    }
    if (expect.kind == Expect::Line) {
        EXPECT_EQ(answer.run.out, expect.text + "\n") << answer.run.err;
        return;
    }
    const std::string taskId = answer.data().get("taskid", "").asString();
    // An id of another length would make the later requests meaningless, so the check ends here.
    ASSERT_EQ(taskId.size(), 32u) << answer.run.out << answer.run.err;
    const auto status = [&] { return Command("nobody", 2, "status", {"taskid=" + taskId}, root); };
    if (expect.kind == Expect::RunsUntilStopped) {
        // Three looks, 100 milliseconds apart, tell a task that really keeps running from one
        // caught just before its end.
        for (int poll = 0; poll < 3; ++poll) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(status().run.out, "{\"success\":true,\"data\":{\"finished\":false}}\n");
        }
        // The pid has to be read before the stop, because the task is unknown afterwards. WorkerOf
        // gives -1 when the record holds none, and 1 cannot be a worker either.
        const int worker = WorkerOf(root, taskId);
        ASSERT_GT(worker, 1);
        EXPECT_TRUE(testkit::GroupRuns(worker));
        EXPECT_EQ(Command("nobody", 2, "stop", {"taskid=" + taskId}, root).run.out,
                  "{\"success\":true,\"data\":null}\n");
        // The stop may answer before the last process of the group is gone, so the end is awaited
        // for up to 30 seconds.
        EXPECT_TRUE(testkit::WaitUntil([&] { return !testkit::GroupRuns(worker); },
                                       std::chrono::seconds(30)))
            << "worker group " << worker << " outlived the stop";
        // A stopped task is forgotten: status gives the same code as for an id that never existed.
        EXPECT_EQ(status().envelope["error"]["code"], 599);
        return;
    }
    const Answer done = PollToEnd(taskId, root);
    ASSERT_EQ(done.envelope["data"]["finished"], true) << done.run.out;
    if (expect.kind == Expect::Digest) {
        // The expected digest comes from the bytes on disk and a separate MD5, not from anything
        // the host said.
        EXPECT_EQ(done.envelope["data"]["md5"],
                  testkit::Md5OfText(ReadDeepFile(ShareDir(), expect.text)))
            << done.run.out;
        EXPECT_FALSE(done.envelope["data"].isMember("errors")) << done.run.out;
    } else {
        Json::Value item(Json::objectValue);
        item["code"] = 401;
        // The item names the real path. An empty text stands for the share's folder itself, which
        // must appear without a slash at its end.
        item["path"] = expect.text.empty() ? ShareDir() : ShareDir() + "/" + expect.text;
        Json::Value errors(Json::arrayValue);
        errors.append(item);
        // Comparing whole arrays also fails on a second item or an extra member.
        EXPECT_EQ(done.envelope["data"]["errors"], errors) << done.run.out;
        EXPECT_FALSE(done.envelope["data"].isMember("md5")) << done.run.out;
    }
}

Answer HostileRequests::PollToEnd(const std::string& taskId, const std::string& taskRoot) {
    return PollUntilFinished(
        [&] { return Command("nobody", 2, "status", {"taskid=" + taskId}, taskRoot); });
}

std::map<std::string, std::string> HostileRequests::StoreFiles(const std::string& taskRoot) {
    std::map<std::string, std::string> files;
    std::error_code error;
    // With the error code passed in, a folder that cannot be opened counts as empty and does not
    // throw.
    for (const auto& folder :
         fs::directory_iterator(taskRoot.empty() ? TaskRoot() : taskRoot, error)) {
        for (const auto& entry : fs::directory_iterator(folder.path(), error)) {
            // Only regular files: reading a planted FIFO would wait for a writer.
            if (entry.path().extension() == ".json" &&
                fs::is_regular_file(entry.symlink_status())) {
                files[entry.path().string()] = testkit::ReadFile(entry.path().string());
            }
        }
    }
    return files;
}

void HostileRequests::ExpectKept(const std::map<std::string, std::string>& before,
                                 const std::string& taskRoot) {
    const std::map<std::string, std::string> after = StoreFiles(taskRoot);
    // Only the earlier files are looked up, so a request may add records of its own, as each
    // successful start does.
    for (const auto& [path, bytes] : before) {
        const auto found = after.find(path);
        if (found == after.end()) {
            ADD_FAILURE() << path << " is gone";
        } else {
            EXPECT_EQ(found->second, bytes) << path << " changed";
        }
    }
}

// Waits for the end, so that the record already holds its result when later rows compare its
// bytes.
std::string HostileRequests::FinishedTask(const std::string& user, const std::string& taskRoot) {
    const Answer started = Command(user, 2, "start", {"file_path=/files/a.txt"}, taskRoot);
    std::string id = started.envelope["data"].get("taskid", "").asString();
    EXPECT_EQ(id.size(), 32u) << started.run.out << started.run.err;
    const Answer done =
        PollUntilFinished([&] { return Command(user, 2, "status", {"taskid=" + id}, taskRoot); });
    EXPECT_EQ(done.envelope["data"]["md5"], testkit::Md5OfText("alpha\n")) << done.run.out;
    return id;
}

int HostileRequests::WorkerOf(const std::string& taskRoot, const std::string& taskId) {
    return testkit::WorkerPid(taskRoot, "nobody", taskId);
}

const testkit::ShareTree& HostileRequests::Tree() { return *tree_; }
std::string HostileRequests::ShareDir() { return tree_->ShareDir(); }
std::string HostileRequests::TaskRoot() { return tree_->TaskRoot(); }
std::string HostileRequests::SharesFile() { return tree_->SharesFile(); }
std::string HostileRequests::SecretFile() { return tree_->Path("private/secret.txt"); }

std::string HostileRequests::MakeFile(const std::string& relative, const std::string& content) {
    return tree_->MakeFile(relative, content);
}

// With a share path of 20 bytes and a wanted length of 4095, 4074 bytes are left after the slash.
// Twenty folders take 201 each, the name and its slash, and the file's name gets the last 54. The
// wanted length must exceed that of the share's path by more than one, since the subtraction is
// unsigned.
std::string HostileRequests::MakeDeepFile(char folderLetter, std::size_t realPathLength) {
    constexpr std::size_t kFolderName = 200;
    std::size_t left = realPathLength - ShareDir().size() - 1;
    std::string relative;
    int dir = open(ShareDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The two spare bytes keep the loop from using up the length: the file's name is left with 2
    // to 202 bytes once a folder has been made, which is under the 255 that Linux allows.
    for (; dir >= 0 && left > kFolderName + 1 + 1; left -= kFolderName + 1) {
        const std::string name(kFolderName, folderLetter);
        // The result is not looked at: a folder left by an earlier call with the same letter is
        // used again, and any other failure shows in the openat below.
        mkdirat(dir, name.c_str(), 0755);
        const int next = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(dir);
        dir = next;
        relative += name + "/";
    }
    const std::string leaf(left, 'f');
    const int fd =
        dir >= 0 ? openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
    // A failure on any level ends up here, because dir is then -1 and no file is opened.
    EXPECT_GE(fd, 0) << "cannot make a file of real path length " << realPathLength;
    const std::string content = "deep " + std::to_string(realPathLength) + "\n";
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    close(dir);
    return relative + leaf;
}

}  // namespace hostile
