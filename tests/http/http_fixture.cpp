#include "http_fixture.h"

#include <json/reader.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Unique to this test process, so that a search for it cannot find another run's processes.
const Login kNobody = {"nobody", "nobody-" + std::to_string(getpid()) + "-secret"};
const Login kDaemon = {"daemon", "daemon secret:2"};

std::string HttpApi::work_;
std::unique_ptr<ServeProcess> HttpApi::serve_;
int HttpApi::port_ = 0;

namespace {

std::string Command(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
            out.append(buffer, got);
        }
        pclose(pipe);
    }
    return out.substr(0, out.find('\n'));
}

// The test's own passwords and paths hold no single quote.
std::string PasswordHash(const std::string& kind, const std::string& password) {
    return Command("printf '%s' '" + password + "' | openssl passwd " + kind + " -stdin");
}

void WriteText(const std::string& path, const std::string& content, mode_t mode) {
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), mode);
}

}  // namespace

std::string UrlEncoded(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded += {'%', kHex[c >> 4], kHex[c & 15]};
        }
    }
    return encoded;
}

void HttpApi::SetUpTestSuite() {
    if (geteuid() != 0) {
        return;
    }
    char pattern[] = "/tmp/zuvo-http-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    work_ = pattern;
    chmod(work_.c_str(), 0755);
    mkdir((work_ + "/share").c_str(), 0755);
    mkdir((work_ + "/tasks").c_str(), 01777);
    chmod((work_ + "/tasks").c_str(), 01777);
    WriteText(work_ + "/shares.json",
              "{\"shares\":[{\"name\":\"files\",\"path\":\"" + work_ +
                  "/share\",\"users\":[\"nobody\",\"daemon\"]}]}",
              0644);
    WriteText(work_ + "/users",
              kNobody.user + ":" + PasswordHash("-6", kNobody.password) + "\n" + kDaemon.user +
                  ":" + PasswordHash("-apr1", kDaemon.password) + "\n",
              0600);
    const std::map<std::string, std::string> env = {{"ZUVO_SHARES", work_ + "/shares.json"},
                                                    {"ZUVO_TASK_ROOT", work_ + "/tasks"}};
    serve_ = StartServe({"--users", work_ + "/users", "--build", SERVE_BUILD_DIR}, env, port_);
    ASSERT_TRUE(serve_->started()) << "scripts/serve did not start, status " << serve_->exitStatus();
}

void HttpApi::TearDownTestSuite() {
    serve_.reset();
    if (!work_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(work_, ignored);
    }
}

void HttpApi::SetUp() {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the web host switches to the users nobody and daemon";
    }
    ASSERT_TRUE(serve_ && serve_->started());
}

int HttpApi::Port() { return port_; }

ApiAnswer ParseAnswer(const HttpResponse& http) {
    ApiAnswer answer{http, Json::Value()};
    Json::CharReaderBuilder builder;
    std::istringstream body(http.body);
    std::string errors;
    if (!Json::parseFromStream(builder, body, &answer.envelope, &errors)) {
        answer.envelope = Json::Value();
    }
    return answer;
}

ApiAnswer HttpApi::Get(const Login& login, const std::string& query) {
    HttpRequest request;
    request.target = "/webapi/entry.cgi?" + query;
    request.headers["Authorization"] = BasicAuthorization(login.user, login.password);
    return ParseAnswer(Exchange(port_, request));
}

ApiAnswer HttpApi::Post(const Login& login, const std::string& query, const std::string& body,
                        const std::string& contentType) {
    HttpRequest request;
    request.method = "POST";
    request.target = "/webapi/entry.cgi" + (query.empty() ? "" : "?" + query);
    request.headers["Authorization"] = BasicAuthorization(login.user, login.password);
    request.headers["Content-Type"] = contentType;
    request.body = body;
    return ParseAnswer(Exchange(port_, request));
}

ApiAnswer HttpApi::Md5(const Login& login, const std::string& method, const std::string& more) {
    return Get(login, "api=ZUVO.Tarnel.MD5&version=2&method=" + method + more);
}

Json::Value HttpApi::WaitFinished(const Login& login, const std::string& taskId) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        const ApiAnswer status = Md5(login, "status", "&taskid=" + UrlEncoded(taskId));
        if (status.envelope["data"].get("finished", false).asBool()) {
            return status.envelope["data"];
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "task " << taskId << " never finished";
    return Json::Value();
}

std::string HttpApi::MakeFile(const std::string& name, const std::string& content) {
    const std::string path = work_ + "/share/" + name;
    WriteText(path, content, 0644);
    return path;
}

std::string HttpApi::MakeFifo(const std::string& name) {
    const std::string path = work_ + "/share/" + name;
    mkfifo(path.c_str(), 0644);
    chmod(path.c_str(), 0644);
    return path;
}

std::string HttpApi::ReferenceMd5(const std::string& realPath) {
    return Command("openssl dgst -md5 -r < '" + realPath + "'").substr(0, 32);
}

std::size_t HttpApi::TaskRecordCount(const Login& login) {
    std::error_code missing;
    std::size_t count = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(work_ + "/tasks/zuvo-tasks-" + login.user, missing)) {
        count += entry.path().extension() == ".json" ? 1 : 0;
    }
    return count;
}

bool HeldOpen(const std::string& path) {
    std::error_code unreadable;
    for (const auto& process : std::filesystem::directory_iterator("/proc", unreadable)) {
        std::error_code gone;
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", gone)) {
            std::error_code closed;
            if (std::filesystem::read_symlink(fd.path(), closed) == path) {
                return true;
            }
        }
    }
    return false;
}

int ReaderOnStandardInput(const std::string& path) {
    std::error_code unreadable;
    for (const auto& process : std::filesystem::directory_iterator("/proc", unreadable)) {
        std::error_code closed;
        const int pid = std::atoi(process.path().filename().c_str());
        if (pid > 0 && std::filesystem::read_symlink(process.path() / "fd" / "0", closed) == path) {
            return pid;
        }
    }
    return -1;
}

std::string HttpApi::UploadFolder() {
    // lighttpd's last argument is its configuration, in the state folder of scripts/serve.
    const std::vector<std::string> args = ProcessArguments(serve_->LighttpdPid());
    return args.empty() ? "" : std::filesystem::path(args.back()).parent_path() / "uploads";
}
