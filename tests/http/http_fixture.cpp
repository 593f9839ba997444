#include "http_fixture.h"

#include "password_hash.h"
#include "proc_scan.h"
#include "wait_until.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>

// Unique to this test process, so that a search for it cannot find another run's processes.
const Login kNobody = {"nobody", "nobody-" + std::to_string(getpid()) + "-secret"};
const Login kDaemon = {"daemon", "daemon secret:2"};

std::unique_ptr<testkit::ShareTree> HttpApi::tree_;
std::unique_ptr<ServeProcess> HttpApi::serve_;
int HttpApi::port_ = 0;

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
    tree_ = std::make_unique<testkit::ShareTree>(std::vector<std::string>{kNobody.user, kDaemon.user});
    const std::string users = tree_->Path("users");
    std::ofstream(users) << kNobody.user << ":" << testkit::PasswordHash("-6", kNobody.password)
                         << "\n"
                         << kDaemon.user << ":" << testkit::PasswordHash("-apr1", kDaemon.password)
                         << "\n";
    chmod(users.c_str(), 0600);
    serve_ = StartServe({"--users", users, "--build", SERVE_BUILD_DIR}, tree_->Settings(), port_);
    ASSERT_TRUE(serve_->started()) << "scripts/serve did not start, status " << serve_->exitStatus();
}

void HttpApi::TearDownTestSuite() {
    serve_.reset();
    tree_.reset();
}

void HttpApi::SetUp() {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: the web host switches to the users nobody and daemon";
    }
    ASSERT_TRUE(serve_ && serve_->started());
}

int HttpApi::Port() { return port_; }

ApiAnswer ParseAnswer(const HttpResponse& http) {
    return ApiAnswer{http, testkit::ParseEnvelope(http.body)};
}

bool Eventually(const std::function<bool()>& condition) {
    return testkit::WaitUntil(condition, std::chrono::seconds(30));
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

ApiAnswer HttpApi::Browse(const Login& login, const std::string& method, const std::string& more) {
    return Get(login, "api=ZUVO.Tarnel.Browse&version=1&method=" + method + more);
}

Json::Value HttpApi::WaitFinished(const Login& login, const std::string& taskId) {
    Json::Value data;
    const bool finished = testkit::WaitUntil(
        [&] {
            data = Md5(login, "status", "&taskid=" + UrlEncoded(taskId)).envelope["data"];
            return data.get("finished", false).asBool();
        },
        std::chrono::seconds(120), std::chrono::milliseconds(20));
    if (!finished) {
        ADD_FAILURE() << "task " << taskId << " never finished";
        return Json::Value();
    }
    return data;
}

std::string HttpApi::MakeFile(const std::string& name, const std::string& content) {
    return tree_->MakeFile(name, content);
}

std::string HttpApi::MakeFifo(const std::string& name) { return tree_->MakeFifo(name); }

std::string HttpApi::AddShare(const std::string& name, const std::vector<std::string>& users) {
    return tree_->AddShare(name, users);
}

std::size_t HttpApi::TaskRecordCount(const Login& login) {
    std::error_code missing;
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(
             testkit::ShareTree::TaskFolder(tree_->TaskRoot(), login.user), missing)) {
        count += entry.path().extension() == ".json" ? 1 : 0;
    }
    return count;
}

std::string HttpApi::UploadFolder() {
    // lighttpd's last argument is its configuration, in the state folder of scripts/serve.
    const std::vector<std::string> args = testkit::ProcessArguments(serve_->LighttpdPid());
    return args.empty() ? "" : std::filesystem::path(args.back()).parent_path() / "uploads";
}
