/*
 * Gives the HTTP test suites a running web server and the requests to put to it. UseFront, called
 * from the fixtures' SetUp, makes one share tree with a users file, starts a server for a front at
 * its first use and remembers the front chosen. Get and Post send to that front's port with the
 * login's credentials and parse the answer; Md5, Browse and WaitFinished build on Get. The tree,
 * servers and ports are static, so the tests of a suite share them, with whatever files and tasks
 * earlier tests left, until TearDownTestSuite drops them.
 */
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
// The password holds a colon on purpose of the Basic scheme's rule: the user name ends at the
// first colon, and later ones belong to the password.
const Login kDaemon = {"daemon", "daemon secret:2"};

std::unique_ptr<testkit::ShareTree> ServedApi::tree_;
std::map<Front, std::unique_ptr<ServeProcess>> ServedApi::serves_;
std::map<Front, int> ServedApi::ports_;
Front ServedApi::front_ = Front::kScgi;

const char* FrontName(Front front) { return front == Front::kScgi ? "scgi" : "cgi"; }

// GoogleTest finds this by the type of its argument and prints the front's name where it would
// otherwise dump the value's bytes.
void PrintTo(Front front, std::ostream* os) { *os << FrontName(front); }

INSTANTIATE_TEST_SUITE_P(Fronts, HttpApi, ::testing::Values(Front::kScgi, Front::kCgi),
                         [](const auto& testInfo) {
                             // Becomes the end of the test's name, as in Fronts/HttpApi.NAME/scgi,
                             // where GoogleTest accepts just letters, digits and underscores.
                             return std::string(FrontName(testInfo.param));
                         });

std::string UrlEncoded(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    // The unsigned type matters: a byte from 0x80 up could be negative as a plain char, which
    // isalnum does not allow and which would index kHex below its start.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            encoded.push_back(static_cast<char>(c));
        } else {
            // The high four bits, then the low four: 0xe9 gives 14 and 9, so "%E9".
            encoded += {'%', kHex[c >> 4], kHex[c & 15]};
        }
    }
    return encoded;
}

void ServedApi::UseFront(Front front) {
    if (geteuid() != 0) {
        // Returns from this function; as it runs within SetUp, GoogleTest then leaves out the
        // test's body.
        GTEST_SKIP() << "needs root: the web host switches to the users nobody and daemon";
    }
    // Has to come before StartServe, since ServeArguments reads front_ to name the front.
    front_ = front;
    if (!tree_) {
        tree_ = std::make_unique<testkit::ShareTree>(
            std::vector<std::string>{kNobody.user, kDaemon.user});
        const std::string users = tree_->Path("users");
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before a server can read it.
        std::ofstream(users) << kNobody.user << ":" << testkit::PasswordHash("-6", kNobody.password)
                             << "\n"
                             << kDaemon.user << ":"
                             << testkit::PasswordHash("-apr1", kDaemon.password) << "\n";
        chmod(users.c_str(), 0600);
    }
    // A reference to the map's own slot, null at the first use of this front, so the assignment
    // below stores the server for later tests.
    std::unique_ptr<ServeProcess>& serve = serves_[front];
    if (!serve) {
        // Port() reads this same slot of ports_, and no other line here sets it.
        serve = StartServe(ServeArguments(), Settings(), ports_[front]);
    }
    // A server that failed to start stays in its slot, so the suite's later tests for this front
    // fail here too and do not start another.
    ASSERT_TRUE(serve->started()) << "scripts/serve did not start, status " << serve->exitStatus();
}

// The servers go first because they work on files below the tree.
void ServedApi::TearDownTestSuite() {
    serves_.clear();
    tree_.reset();
}

std::map<std::string, std::string> ServedApi::Settings() { return tree_->Settings(); }

std::vector<std::string> ServedApi::ServeArguments() {
    return {"--users", tree_->Path("users"), "--build", SERVE_BUILD_DIR,
            "--front", FrontName(front_)};
}

// at() throws when no server was started for the front, so UseFront has to come first.
const ServeProcess& ServedApi::Server() { return *serves_.at(front_); }

int ServedApi::Port() { return ports_.at(front_); }

ApiAnswer ParseAnswer(const HttpResponse& http) {
    return ApiAnswer{http, testkit::ParseEnvelope(http.body)};
}

bool Eventually(const std::function<bool()>& condition) {
    return testkit::WaitUntil(condition, std::chrono::seconds(30));
}

ApiAnswer ServedApi::Get(const Login& login, const std::string& query) {
    HttpRequest request;
    request.target = "/webapi/entry.cgi?" + query;
    request.headers["Authorization"] = BasicAuthorization(login.user, login.password);
    return ParseAnswer(Exchange(Port(), request));
}

ApiAnswer ServedApi::Post(const Login& login, const std::string& query, const std::string& body,
                          const std::string& contentType) {
    HttpRequest request;
    request.method = "POST";
    request.target = "/webapi/entry.cgi" + (query.empty() ? "" : "?" + query);
    request.headers["Authorization"] = BasicAuthorization(login.user, login.password);
    request.headers["Content-Type"] = contentType;
    request.body = body;
    return ParseAnswer(Exchange(Port(), request));
}

ApiAnswer ServedApi::Md5(const Login& login, const std::string& method, const std::string& more) {
    return Get(login, "api=ZUVO.Tarnel.MD5&version=2&method=" + method + more);
}

ApiAnswer ServedApi::Browse(const Login& login, const std::string& method,
                            const std::string& more) {
    return Get(login, "api=ZUVO.Tarnel.Browse&version=1&method=" + method + more);
}

Json::Value ServedApi::WaitFinished(const Login& login, const std::string& taskId) {
    Json::Value data;
    const bool finished = testkit::WaitUntil(
        [&] {
            // Each poll replaces data, so on success it holds the first answer that said finished.
            // An error answer has no data; get then gives false, and polling goes on to the limit.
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

std::string ServedApi::MakeFile(const std::string& name, const std::string& content) {
    return tree_->MakeFile(name, content);
}

std::string ServedApi::MakeFifo(const std::string& name) { return tree_->MakeFifo(name); }

std::string ServedApi::AddShare(const std::string& name, const std::vector<std::string>& users) {
    return tree_->AddShare(name, users);
}

std::size_t ServedApi::TaskRecordCount(const Login& login) {
    std::error_code missing;
    std::size_t count = 0;
    // With the error_code a folder that does not exist yet gives an empty range and the count 0,
    // not an exception.
    for (const auto& entry : std::filesystem::directory_iterator(
             testkit::ShareTree::TaskFolder(tree_->TaskRoot(), login.user), missing)) {
        count += entry.path().extension() == ".json" ? 1 : 0;
    }
    return count;
}

std::string ServedApi::UploadFolder() {
    // lighttpd's last argument is its configuration, in the state folder of scripts/serve.
    const std::vector<std::string> args = testkit::ProcessArguments(Server().LighttpdPid());
    // A configuration at /state/conf would give /state/uploads; without any arguments to read, the
    // result is "".
    return args.empty() ? "" : std::filesystem::path(args.back()).parent_path() / "uploads";
}
