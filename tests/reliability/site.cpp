#include "site.h"

#include <json/reader.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace reliability {

namespace fs = std::filesystem;

int Answer::code() const {
    if (!envelope.isObject()) {
        return -1;
    }
    return succeeded() ? 0 : envelope["error"].get("code", -1).asInt();
}

Json::Value ParseEnvelope(const std::string& out) {
    Json::CharReaderBuilder builder;
    std::istringstream in(out);
    Json::Value envelope;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &envelope, &errors) || !envelope.isObject()) {
        return Json::Value();
    }
    return envelope;
}

Site::Site(const std::vector<std::string>& users) {
    char pattern[] = "/tmp/zuvo-reliability-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    work_ = pattern;
    chmod(work_.c_str(), 0755);
    mkdir(ShareDir().c_str(), 0755);
    chmod(ShareDir().c_str(), 0755);
    mkdir(TaskRoot().c_str(), 0755);
    chmod(TaskRoot().c_str(), 01777);
    Json::Value list(Json::arrayValue);
    for (const std::string& user : users) {
        list.append(user);
    }
    Json::Value share(Json::objectValue);
    share["name"] = "files";
    share["path"] = ShareDir();
    share["users"] = list;
    Json::Value shares(Json::objectValue);
    shares["shares"].append(share);
    const std::string sharesFile = work_ + "/shares.json";
    std::ofstream(sharesFile) << shares.toStyledString();
    chmod(sharesFile.c_str(), 0644);
    settings_ = {{"ZUVO_SHARES", sharesFile}, {"ZUVO_TASK_ROOT", TaskRoot()}};
}

Site::~Site() {
    std::error_code ignored;
    fs::remove_all(work_, ignored);
}

std::string Site::MakeFile(const std::string& name, std::size_t size, unsigned seed) const {
    const std::string path = ShareDir() + "/" + name;
    std::mt19937 bytes(seed);
    std::string content(size, '\0');
    for (char& c : content) {
        c = static_cast<char>(bytes());
    }
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), 0644);
    return path;
}

std::string Site::MakeFifo(const std::string& name) const {
    const std::string path = ShareDir() + "/" + name;
    if (mkfifo(path.c_str(), 0644) != 0 && errno != EEXIST) {
        throw std::runtime_error("mkfifo " + path);
    }
    chmod(path.c_str(), 0644);
    return path;
}

std::string Site::TaskFolder(const std::string& user) const {
    return TaskRoot() + "/zuvo-tasks-" + user;
}

std::string Site::RecordPath(const std::string& user, const std::string& id) const {
    return TaskFolder(user) + "/" + id + ".json";
}

std::vector<std::string> Site::HostArgs(const std::string& user, const std::string& method,
                                        const std::vector<std::string>& params) const {
    std::vector<std::string> args = {"--user",          user, "--session", "reliability",
                                     "ZUVO.Tarnel.MD5", "2",  method};
    args.insert(args.end(), params.begin(), params.end());
    return args;
}

Answer Site::Request(const std::string& user, const std::string& method,
                     const std::vector<std::string>& params) const {
    Answer answer;
    static_cast<HostRun&>(answer) = RunHost(HostArgs(user, method, params), settings_);
    answer.envelope = ParseEnvelope(answer.out);
    return answer;
}

std::string Site::Start(const std::string& user, const std::string& name) const {
    const Answer answer = Request(user, "start", {"file_path=/files/" + name});
    return answer.succeeded() ? answer.data().get("taskid", "").asString() : "";
}

Answer Site::Status(const std::string& user, const std::string& id) const {
    return Request(user, "status", {"taskid=" + id});
}

void Site::Sweep(const std::string& user) const {
    Request(user, "status", {"taskid=" + std::string(32, '0')});
}

std::string ReferenceMd5(const std::string& realPath) {
    int out[2];
    if (pipe(out) != 0) {
        return "";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, realPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char arg0[] = "openssl";
    char arg1[] = "dgst";
    char arg2[] = "-md5";
    char arg3[] = "-r";
    char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, "/usr/bin/openssl", &actions, nullptr, argv, nullptr);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[256];
    ssize_t got;
    while ((got = read(out[0], buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(out[0]);
    if (spawned != 0) {
        return "";
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return text.size() >= 32 ? text.substr(0, 32) : "";
}

}  // namespace reliability
