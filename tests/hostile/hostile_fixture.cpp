#include "hostile_fixture.h"

#include "proc_scan.h"

#include "cgi_process.h"
#include "host_process.h"

#include <json/reader.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace hostile {

namespace fs = std::filesystem;

std::string HostileRequests::work_;
std::string HostileRequests::secretDigest_;
std::string HostileRequests::theirTaskId_;
std::string HostileRequests::ownTaskId_;
bool HostileRequests::deviceMade_ = false;
bool HostileRequests::devicesOpen_ = false;

Expect Code(int code) { return Expect{Expect::Code, code, {}}; }
Expect Line(const std::string& line) { return Expect{Expect::Line, 0, line}; }
Expect DigestOf(const std::string& relative) { return Expect{Expect::Digest, 0, relative}; }
Expect ErrorItemFor(const std::string& relative) { return Expect{Expect::ErrorItem, 0, relative}; }
Expect RunsUntilStopped() { return Expect{Expect::RunsUntilStopped, 0, {}}; }

namespace {

constexpr char kSecret[] = "the secret that no request may give away\n";

bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Walks the components one by one, so that paths longer than the kernel takes whole still open.
std::string ReadDeepFile(const std::string& root, const std::string& relative) {
    int dir = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::size_t start = 0;
    for (std::size_t slash; dir >= 0 && (slash = relative.find('/', start)) != std::string::npos;
         start = slash + 1) {
        const int next = openat(dir, relative.substr(start, slash - start).c_str(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(dir);
        dir = next;
    }
    const int fd = dir >= 0 ? openat(dir, relative.substr(start).c_str(), O_RDONLY | O_CLOEXEC) : -1;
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

Json::Value ParseEnvelope(const std::string& text) {
    Json::CharReaderBuilder builder;
    Json::Value envelope;
    std::string errors;
    std::istringstream in(text);
    return Json::parseFromStream(builder, in, &envelope, &errors) ? envelope : Json::Value();
}

// The last status answer: finished, or still running when the limit passed.
Answer PollUntilFinished(const std::function<Answer()>& status) {
    Answer last;
    WaitUntil(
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
        return;
    }
    char pattern[] = "/tmp/zuvo-hostile-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    work_ = pattern;
    chmod(work_.c_str(), 0755);
    for (const char* dir : {"/share", "/private", "/tasks"}) {
        ASSERT_EQ(mkdir((work_ + dir).c_str(), 0755), 0);
    }
    chmod(TaskRoot().c_str(), 01777);
    std::ofstream(work_ + "/private/secret.txt") << kSecret;
    chmod((work_ + "/private/secret.txt").c_str(), 0644);
    secretDigest_ = Md5Of(kSecret);
    std::ofstream(SharesFile()) << "{\"shares\":[{\"name\":\"files\",\"path\":\"" << ShareDir()
                                << "\",\"users\":[\"nobody\",\"daemon\"]},{\"name\":\"private\","
                                   "\"path\":\"" << work_ << "/private\",\"users\":[\"root\"]}]}";
    chmod(SharesFile().c_str(), 0644);

    MakeFile("a.txt", "alpha\n");
    MakeFile("dir/b.txt", "beta\n");
    fs::create_symlink("a.txt", ShareDir() + "/inside.lnk");
    fs::create_symlink("../private/secret.txt", ShareDir() + "/out.lnk");
    fs::create_symlink("../private", ShareDir() + "/private.lnk");
    fs::create_symlink("/dev/zero", ShareDir() + "/zero.lnk");
    fs::create_symlink("loop.lnk", ShareDir() + "/loop.lnk");
    fs::create_symlink("nowhere", ShareDir() + "/dangling.lnk");
    fs::create_symlink(ShareDir() + "/a.txt", ShareDir() + "/abs-inside.lnk");
    fs::create_symlink(ShareDir() + "/dir", ShareDir() + "/abs-dir.lnk");
    fs::create_symlink("abs-dir.lnk/b.txt", ShareDir() + "/rel-to-abs.lnk");
    fs::create_symlink(work_ + "/private/secret.txt", ShareDir() + "/abs-private.lnk");
    fs::create_symlink(work_, ShareDir() + "/abs-parent.lnk");
    fs::create_symlink(ShareDir() + "/dir/../../private/secret.txt", ShareDir() + "/abs-dotdot.lnk");
    fs::create_symlink(ShareDir() + "/loop-b.lnk", ShareDir() + "/loop-a.lnk");
    fs::create_symlink("loop-a.lnk", ShareDir() + "/loop-b.lnk");
    ASSERT_EQ(mkfifo((ShareDir() + "/never.fifo").c_str(), 0644), 0);
    chmod((ShareDir() + "/never.fifo").c_str(), 0644);
    const std::string device = ShareDir() + "/zero.dev";
    deviceMade_ = mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
    chmod(device.c_str(), 0666);
    struct statvfs share {};
    devicesOpen_ = statvfs(ShareDir().c_str(), &share) == 0 && (share.f_flag & ST_NODEV) == 0;

    theirTaskId_ = FinishedTask("daemon", TaskRoot());
    ownTaskId_ = FinishedTask("nobody", TaskRoot());
}

void HostileRequests::TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(work_, ignored);
}

void HostileRequests::SetUp() {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: every request switches to an ordinary user";
    }
}

Answer HostileRequests::Command(const std::string& user, int version, const std::string& method,
                                const std::vector<std::string>& params,
                                const std::string& taskRoot) {
    std::vector<std::string> args = {"--user", user, "ZUVO.Tarnel.MD5", std::to_string(version),
                                     method};
    args.insert(args.end(), params.begin(), params.end());
    const HostRun run = RunHost(args, {{"ZUVO_SHARES", SharesFile()},
                                       {"ZUVO_TASK_ROOT", taskRoot.empty() ? TaskRoot() : taskRoot}});
    Answer answer{run.status, run.out, run.err, ParseEnvelope(run.out)};
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
    EXPECT_TRUE(answer.envelope.isObject()) << "stdout: " << run.out << "\nstderr: " << run.err;
    EXPECT_EQ(run.out.find(secretDigest_), std::string::npos) << "the secret's digest got out";
    return answer;
}

Answer HostileRequests::Cgi(const std::string& remoteUser, const std::string& query,
                            const std::string& body, const std::string& taskRoot) {
    std::map<std::string, std::string> env = {
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"REQUEST_METHOD", body.empty() ? "GET" : "POST"},
        {"QUERY_STRING", query},
        {"ZUVO_SHARES", SharesFile()},
        {"ZUVO_TASK_ROOT", taskRoot.empty() ? TaskRoot() : taskRoot}};
    if (!remoteUser.empty()) {
        env["REMOTE_USER"] = remoteUser;
    }
    if (!body.empty()) {
        env["CONTENT_TYPE"] = "application/x-www-form-urlencoded";
        env["CONTENT_LENGTH"] = std::to_string(body.size());
    }
    const HostRun run = RunCgiHost(env, body);
    const std::size_t headersEnd = run.out.find("\r\n\r\n");
    const std::string entity = headersEnd == std::string::npos ? "" : run.out.substr(headersEnd + 4);
    Answer answer{run.status, run.out, run.err, ParseEnvelope(entity)};
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.err;
    EXPECT_TRUE(answer.envelope.isObject()) << "stdout: " << run.out << "\nstderr: " << run.err;
    EXPECT_EQ(run.out.find(secretDigest_), std::string::npos) << "the secret's digest got out";
    return answer;
}

void HostileRequests::Check(const Answer& answer, const Expect& expect,
                            const std::string& taskRoot) {
    const std::string root = taskRoot.empty() ? TaskRoot() : taskRoot;
    if (expect.kind == Expect::Code) {
        const Json::Value& error = answer.envelope["error"];
        const int code = error.isObject() && error["code"].isInt() ? error["code"].asInt() : -1;
        EXPECT_EQ(answer.envelope["success"], false) << answer.out;
        EXPECT_EQ(code, expect.code) << answer.out << answer.err;
        return;
    }
    if (expect.kind == Expect::Line) {
        EXPECT_EQ(answer.out, expect.text + "\n") << answer.err;
        return;
    }
    const std::string taskId = answer.envelope["data"].get("taskid", "").asString();
    ASSERT_EQ(taskId.size(), 32u) << answer.out << answer.err;
    const auto status = [&] { return Command("nobody", 2, "status", {"taskid=" + taskId}, root); };
    if (expect.kind == Expect::RunsUntilStopped) {
        for (int poll = 0; poll < 3; ++poll) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(status().out, "{\"success\":true,\"data\":{\"finished\":false}}\n");
        }
        const int worker = WorkerOf(root, taskId);
        ASSERT_GT(worker, 1);
        EXPECT_TRUE(testproc::GroupRuns(worker));
        EXPECT_EQ(Command("nobody", 2, "stop", {"taskid=" + taskId}, root).out,
                  "{\"success\":true,\"data\":null}\n");
        EXPECT_TRUE(WaitFor([&] { return !testproc::GroupRuns(worker); }, std::chrono::seconds(30)))
            << "worker group " << worker << " outlived the stop";
        EXPECT_EQ(status().envelope["error"]["code"], 599);
        return;
    }
    const Answer done = PollToEnd(taskId, root);
    ASSERT_EQ(done.envelope["data"]["finished"], true) << done.out;
    if (expect.kind == Expect::Digest) {
        EXPECT_EQ(done.envelope["data"]["md5"], Md5Of(ReadDeepFile(ShareDir(), expect.text)))
            << done.out;
        EXPECT_FALSE(done.envelope["data"].isMember("errors")) << done.out;
    } else {
        Json::Value item(Json::objectValue);
        item["code"] = 401;
        item["path"] = expect.text.empty() ? ShareDir() : ShareDir() + "/" + expect.text;
        Json::Value errors(Json::arrayValue);
        errors.append(item);
        EXPECT_EQ(done.envelope["data"]["errors"], errors) << done.out;
        EXPECT_FALSE(done.envelope["data"].isMember("md5")) << done.out;
    }
}

Answer HostileRequests::PollToEnd(const std::string& taskId, const std::string& taskRoot) {
    return PollUntilFinished(
        [&] { return Command("nobody", 2, "status", {"taskid=" + taskId}, taskRoot); });
}

std::map<std::string, std::string> HostileRequests::StoreFiles(const std::string& taskRoot) {
    std::map<std::string, std::string> files;
    std::error_code error;
    for (const auto& folder : fs::directory_iterator(taskRoot.empty() ? TaskRoot() : taskRoot, error)) {
        for (const auto& entry : fs::directory_iterator(folder.path(), error)) {
            // Only regular files: reading a planted FIFO would wait for a writer.
            if (entry.path().extension() == ".json" && fs::is_regular_file(entry.symlink_status())) {
                files[entry.path().string()] = ReadFile(entry.path().string());
            }
        }
    }
    return files;
}

void HostileRequests::ExpectKept(const std::map<std::string, std::string>& before,
                                 const std::string& taskRoot) {
    const std::map<std::string, std::string> after = StoreFiles(taskRoot);
    for (const auto& [path, bytes] : before) {
        const auto found = after.find(path);
        if (found == after.end()) {
            ADD_FAILURE() << path << " is gone";
        } else {
            EXPECT_EQ(found->second, bytes) << path << " changed";
        }
    }
}

std::string HostileRequests::FinishedTask(const std::string& user, const std::string& taskRoot) {
    const Answer started = Command(user, 2, "start", {"file_path=/files/a.txt"}, taskRoot);
    const std::string id = started.envelope["data"].get("taskid", "").asString();
    EXPECT_EQ(id.size(), 32u) << started.out << started.err;
    const Answer done =
        PollUntilFinished([&] { return Command(user, 2, "status", {"taskid=" + id}, taskRoot); });
    EXPECT_EQ(done.envelope["data"]["md5"], Md5Of("alpha\n")) << done.out;
    return id;
}

int HostileRequests::WorkerOf(const std::string& taskRoot, const std::string& taskId) {
    const Json::Value record =
        ParseEnvelope(ReadFile(taskRoot + "/zuvo-tasks-nobody/" + taskId + ".json"));
    return record["properties"]["data"].get("pid", -1).asInt();
}

bool HostileRequests::WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
    return WaitUntil(condition, limit);
}

std::string HostileRequests::ShareDir() { return work_ + "/share"; }
std::string HostileRequests::TaskRoot() { return work_ + "/tasks"; }
std::string HostileRequests::SharesFile() { return work_ + "/shares.json"; }
std::string HostileRequests::SecretFile() { return work_ + "/private/secret.txt"; }

std::string HostileRequests::MakeFile(const std::string& relative, const std::string& content) {
    const fs::path path = fs::path(ShareDir()) / relative;
    fs::create_directories(path.parent_path());
    for (fs::path dir = path.parent_path(); dir.string().size() > ShareDir().size();
         dir = dir.parent_path()) {
        chmod(dir.c_str(), 0755);
    }
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), 0644);
    return path.string();
}

std::string HostileRequests::MakeDeepFile(char folderLetter, std::size_t realPathLength) {
    constexpr std::size_t kFolderName = 200;
    std::size_t left = realPathLength - ShareDir().size() - 1;
    std::string relative;
    int dir = open(ShareDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (; dir >= 0 && left > kFolderName + 1 + 1; left -= kFolderName + 1) {
        const std::string name(kFolderName, folderLetter);
        mkdirat(dir, name.c_str(), 0755);
        const int next = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(dir);
        dir = next;
        relative += name + "/";
    }
    const std::string leaf(left, 'f');
    const int fd = dir >= 0 ? openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1;
    EXPECT_GE(fd, 0) << "cannot make a file of real path length " << realPathLength;
    const std::string content = "deep " + std::to_string(realPathLength) + "\n";
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    close(dir);
    return relative + leaf;
}

std::string HostileRequests::Md5Of(const std::string& content) {
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
        return "";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        close(in[1]);
        close(out[0]);
        execl("/usr/bin/openssl", "openssl", "dgst", "-md5", "-r", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    const bool written = write(in[1], content.data(), content.size()) ==
                         static_cast<ssize_t>(content.size());
    close(in[1]);
    std::string digest;
    char buffer[256];
    for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;) {
        digest.append(buffer, static_cast<std::size_t>(got));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return written ? digest.substr(0, 32) : "";
}

}  // namespace hostile
