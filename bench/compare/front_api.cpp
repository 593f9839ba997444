/*
 * Sends API requests over SCGI to one long-running front process. The constructor starts the front
 * and returns only once its socket exists, and the destructor ends it. Each request goes from
 * query string to SCGI block to a new connection, and Answer reads that connection to its close
 * and parses the envelope behind the headers. Start, Status and Stop are built on Call, which
 * joins sending and reading, while Send and SendAs leave the reading to the caller so that several
 * requests can be under way at once.
 */
#include "front_api.h"

#include "host_process.h"
#include "wait_until.h"

#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace bench {

namespace {

// The session of the spawned side's requests (Md5Api's "bench").
const char* const kSession = "bench";

// Keeps letters, digits and - _ . ~ / as they are and turns every other byte into %XX, so "a b"
// becomes "a%20b". A multi-byte UTF-8 character gives one escape per byte.
std::string FormEncoded(const std::string& text) {
    std::string encoded;
    for (const char c : text) {
        // The cast matters for bytes above 127: a negative char is undefined input for
        // std::isalnum.
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
            c == '~' || c == '/') {
            encoded += c;
        } else {
            // Room for the percent sign, two hex digits and the terminating null.
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(c));
            encoded += escape;
        }
    }
    return encoded;
}

// "name=value" parameters as a query string.
std::string QueryOf(const std::string& method, const std::vector<std::string>& params) {
    std::string query = "api=ZUVO.Tarnel.MD5&version=2&method=" + method + "&_sid=" + kSession;
    for (const std::string& param : params) {
        // Each parameter must hold an '='. The split is at the first one, so a value may contain
        // more: "file_path=/a=b" is sent as "file_path=/a%3Db".
        const std::size_t equals = param.find('=');
        query += "&" + FormEncoded(param.substr(0, equals)) + "=" +
                 FormEncoded(param.substr(equals + 1));
    }
    return query;
}

// An SCGI request without a body: the netstring of the variables, CONTENT_LENGTH first.
std::string ScgiGet(const std::string& user, const std::string& query) {
    const std::pair<std::string, std::string> variables[] = {
        {"CONTENT_LENGTH", "0"}, {"SCGI", "1"},           {"REQUEST_METHOD", "GET"},
        {"REMOTE_USER", user},   {"QUERY_STRING", query}, {"SCRIPT_NAME", "/webapi/entry.cgi"}};
    std::string block;
    for (const auto& [name, value] : variables) {
        // Name and value each end in a null byte, so the first pair takes 14 + 1 + 1 + 1 = 17
        // bytes. The length in front of the block counts these nulls but not the closing comma.
        block += name + '\0' + value + '\0';
    }
    return std::to_string(block.size()) + ":" + block + ",";
}

bool IsSocket(const std::string& path) {
    struct stat info {};
    // lstat does not follow links, so a symbolic link to a socket does not count.
    return lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

FrontApi::FrontApi(const ShareTree& work, const Md5Api& api, const std::string& folder,
                   std::string user)
    : user_(std::move(user)) {
    const std::string dir = work.Path(folder);
    // mkdir also fails when the folder exists, so each front in the same tree needs a folder name
    // of its own.
    if (mkdir(dir.c_str(), 0700) != 0) {
        throw std::runtime_error("cannot make the front's folder " + dir);
    }
    socket_ = dir + "/scgi.sock";
    front_ = std::make_unique<Launch>(
        std::vector<std::string>{testkit::HostBinary(), "--scgi", socket_}, api.env());
    // The socket's appearance is the sign that the front is up. The test below looks for it once
    // more, because the wait can also end for the other reason in its condition.
    const bool listening = testkit::WaitUntil(
        [&] { return IsSocket(socket_) || kill(front_->pid(), 0) != 0; }, std::chrono::seconds(30));
    if (!listening || !IsSocket(socket_)) {
        kill(front_->pid(), SIGTERM);
        throw std::runtime_error("the SCGI front did not listen on " + socket_);
    }
}

FrontApi::~FrontApi() {
    // The signal must come first, as nothing else here tells the front to end before Finish is
    // called.
    kill(front_->pid(), SIGTERM);
    front_->Finish();
}

std::unique_ptr<testkit::RawConnection> FrontApi::Send(
    const std::string& method, const std::vector<std::string>& params) const {
    return SendAs(user_, QueryOf(method, params));
}

// The query is sent as given, so the caller must have encoded it already. The login name travels
// separately, as REMOTE_USER.
std::unique_ptr<testkit::RawConnection> FrontApi::SendAs(const std::string& user,
                                                         const std::string& query) const {
    auto connection = std::make_unique<testkit::RawConnection>(socket_);
    if (!connection->Send(ScgiGet(user, query))) {
        throw std::runtime_error("the front did not take the request " + query);
    }
    return connection;
}

Json::Value FrontApi::Answer(testkit::RawConnection& connection) {
    // The front answers as a CGI program does: header lines, then the envelope.
    const std::string raw = connection.ReadToClose(Clock::now() + std::chrono::seconds(60));
    const std::size_t headersEnd = raw.find("\r\n\r\n");
    // The 4 skips the blank line's "\r\n\r\n". An answer without it, an empty one included, gives
    // a null value.
    return headersEnd == std::string::npos ? Json::Value()
                                           : ParseEnvelope(raw.substr(headersEnd + 4));
}

Json::Value FrontApi::Call(const std::string& method,
                           const std::vector<std::string>& params) const {
    return Answer(*Send(method, params));
}

std::string FrontApi::Start(const std::string& sharePath) const {
    // The envelope is const, so looking up "data" in a refusal that lacks it yields null rather
    // than adding a member. The id then falls back to "", which is the sign of a refused start.
    const Json::Value envelope = Call("start", {"file_path=" + sharePath});
    std::string id = envelope["data"].get("taskid", "").asString();
    if (id.empty()) {
        throw std::runtime_error("start of " + sharePath +
                                 " through the front failed: " + envelope.toStyledString());
    }
    return id;
}

Json::Value FrontApi::Status(const std::string& taskId) const {
    return Call("status", {"taskid=" + taskId});
}

// Throws unless the envelope says success, so an answer with no envelope counts as a failure too.
void FrontApi::Stop(const std::string& taskId) const {
    const Json::Value envelope = Call("stop", {"taskid=" + taskId});
    if (!envelope.get("success", false).asBool()) {
        throw std::runtime_error("stop through the front failed: " + envelope.toStyledString());
    }
}

// There is no pause between polls, so the moment of finishing is noticed to within about one
// request. Each poll opens a new connection.
Json::Value FrontApi::StatusUntilFinished(const std::string& taskId) const {
    const Clock::time_point limit = Clock::now() + std::chrono::minutes(10);
    for (;;) {
        const Json::Value envelope = Status(taskId);
        if (!envelope.get("success", false).asBool()) {
            throw std::runtime_error("status through the front failed: " +
                                     envelope.toStyledString());
        }
        if (envelope["data"].get("finished", false).asBool()) {
            return envelope["data"];
        }
        // Checked only after an unfinished answer, so a task that finishes during the last poll is
        // still returned.
        if (Clock::now() > limit) {
            throw std::runtime_error("task " + taskId + " did not finish in 10 minutes");
        }
    }
}

}  // namespace bench
