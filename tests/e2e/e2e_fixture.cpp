#include "e2e_fixture.h"

#include <json/reader.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {

namespace fs = std::filesystem;

std::string Md5EndToEnd::work_;

namespace {

void WriteText(const std::string& path, const std::string& content, mode_t mode) {
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), mode);
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

void Md5EndToEnd::SetUpTestSuite() {
    char pattern[] = "/tmp/zuvo-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    work_ = pattern;
    chmod(work_.c_str(), 0755);
    mkdir((work_ + "/share").c_str(), 0755);
    mkdir((work_ + "/private").c_str(), 0755);
    mkdir((work_ + "/tasks").c_str(), 0755);
    chmod((work_ + "/tasks").c_str(), 01777);
    WriteText(work_ + "/private/secret.txt", "secret", 0644);
    WriteText(work_ + "/shares.json",
              "{\"shares\":[{\"name\":\"files\",\"path\":\"" + work_ +
                  "/share\",\"users\":[\"nobody\"]},"
                  "{\"name\":\"private\",\"path\":\"" +
                  work_ + "/private\",\"users\":[\"root\"]}]}",
              0644);
}

void Md5EndToEnd::SetUp() {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: every request switches to the user nobody";
    }
}

void Md5EndToEnd::TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(work_, ignored);
}

HostResult Md5EndToEnd::Request(const std::string& method, const std::vector<std::string>& params,
                                int version) {
    std::vector<std::string> args = {"--user", "nobody", "--session", "e2e", "ZUVO.Tarnel.MD5",
                                     std::to_string(version), method};
    args.insert(args.end(), params.begin(), params.end());
    HostResult result;
    static_cast<HostRun&>(result) = RunHost(
        args, {{"ZUVO_SHARES", work_ + "/shares.json"}, {"ZUVO_TASK_ROOT", work_ + "/tasks"}});
    EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0) << result.err;
    Json::CharReaderBuilder builder;
    std::istringstream out(result.out);
    std::string errors;
    if (!Json::parseFromStream(builder, out, &result.envelope, &errors)) {
        result.envelope = Json::Value();
    }
    EXPECT_TRUE(result.envelope.isObject()) << "stdout: " << result.out << "\nstderr: " << result.err;
    return result;
}

Json::Value Md5EndToEnd::StartAndWait(const std::string& filePathParam, int version) {
    const HostResult started = Request("start", {"file_path=" + filePathParam}, version);
    const std::string taskId = started.envelope["data"].get("taskid", "").asString();
    if (taskId.empty()) {
        ADD_FAILURE() << "start failed: " << started.out << started.err;
        return Json::Value();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        const HostResult status = Request("status", {"taskid=" + taskId}, version);
        if (status.envelope["data"].get("finished", false).asBool()) {
            return status.envelope;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "task " << taskId << " never finished";
    return Json::Value();
}

std::string Md5EndToEnd::MakeFile(const std::string& relative, const std::string& content) {
    const fs::path path = fs::path(ShareDir()) / relative;
    fs::create_directories(path.parent_path());
    for (fs::path dir = path.parent_path(); dir.string().size() > ShareDir().size();
         dir = dir.parent_path()) {
        chmod(dir.c_str(), 0755);
    }
    WriteText(path.string(), content, 0644);
    return path.string();
}

std::string Md5EndToEnd::ShareDir() { return work_ + "/share"; }

int Md5EndToEnd::WorkerOf(const std::string& taskId) {
    Json::Value record;
    std::istringstream text(ReadWholeFile(work_ + "/tasks/zuvo-tasks-nobody/" + taskId + ".json"));
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!Json::parseFromStream(builder, text, &record, &errors)) {
        return -1;
    }
    return record["properties"]["data"].get("pid", -1).asInt();
}

std::string Md5EndToEnd::ReferenceMd5(const std::string& realPath) {
    // The file on standard input keeps its name out of openssl's output.
    int fds[2];
    if (pipe(fds) != 0) {
        return "";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const int file = open(realPath.c_str(), O_RDONLY);
        dup2(file, 0);
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execl("/usr/bin/openssl", "openssl", "dgst", "-md5", "-r", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buffer[256];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0) {
        out.append(buffer, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    int status;
    waitpid(pid, &status, 0);
    return out.substr(0, 32);
}

int FindToolReading(const std::string& path) {
    const std::string tool = std::string("/usr/bin/openssl") + '\0' + "md5" + '\0';
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return -1;
    }
    int found = -1;
    while (dirent* entry = readdir(proc)) {
        const int pid = std::atoi(entry->d_name);
        const std::string dir = "/proc/" + std::string(entry->d_name);
        char input[4096];
        const ssize_t length = readlink((dir + "/fd/0").c_str(), input, sizeof input);
        if (pid > 0 && ReadWholeFile(dir + "/cmdline") == tool && length > 0 &&
            path.compare(0, std::string::npos, input, static_cast<std::size_t>(length)) == 0) {
            found = pid;
            break;
        }
    }
    closedir(proc);
    return found;
}

int ProcessGroupOf(int pid) {
    const int pgid = getpgid(pid);
    return pgid < 0 ? -1 : pgid;
}

}  // namespace e2e
