// One lighttpd started through scripts/serve for a suite (one for each front it tests), as root:
// users "nobody" and "daemon" with known passwords, a share "files" both may read, and a task
// root of its own.
#pragma once

#include "answer.h"
#include "http_client.h"
#include "open_files.h"
#include "raw_connection.h"
#include "reference_md5.h"
#include "serve_process.h"
#include "share_tree.h"

#include <json/value.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

// The tests name these unqualified.
using testkit::BasicAuthorization;
using testkit::Exchange;
using testkit::HeldOpen;
using testkit::HttpRequest;
using testkit::HttpResponse;
using testkit::ParseResponse;
using testkit::RawConnection;
using testkit::ReferenceMd5;

struct Login {
    std::string user;
    std::string password;
};

// Their users-file lines are hashes made with "openssl passwd": -6 for nobody, -apr1 for daemon;
// the passwords are this process's own.
extern const Login kNobody;
extern const Login kDaemon;

// An answer of /webapi/entry.cgi with its body parsed; the envelope is null when not JSON.
struct ApiAnswer {
    HttpResponse http;
    Json::Value envelope;
};

// How lighttpd hands the API's requests to the host: to the SCGI front (the default) or to a
// CGI program per request.
enum class Front { kScgi, kCgi };

const char* FrontName(Front front);
void PrintTo(Front front, std::ostream* os);

class ServedApi : public ::testing::Test {
protected:
    static void TearDownTestSuite();
    // Starts the server with this front unless it runs already (skips without root); the
    // functions below talk to it.
    static void UseFront(Front front);

    static int Port();
    // GET /webapi/entry.cgi?QUERY as the login.
    static ApiAnswer Get(const Login& login, const std::string& query);
    // POST /webapi/entry.cgi?QUERY with the body as the login.
    static ApiAnswer Post(const Login& login, const std::string& query, const std::string& body,
                          const std::string& contentType = "application/x-www-form-urlencoded");
    // A request of ZUVO.Tarnel.MD5 version 2; more is "&NAME=VALUE..." already encoded.
    static ApiAnswer Md5(const Login& login, const std::string& method, const std::string& more);
    // A request of ZUVO.Tarnel.Browse version 1; more is "&NAME=VALUE..." already encoded.
    static ApiAnswer Browse(const Login& login, const std::string& method, const std::string& more);
    // Polls "status" until the task has finished; its data, null if it never finishes.
    static Json::Value WaitFinished(const Login& login, const std::string& taskId);

    // A file or FIFO below the share, readable by everyone; its real path.
    static std::string MakeFile(const std::string& name, const std::string& content);
    static std::string MakeFifo(const std::string& name);
    // A further share (an empty folder) that only these users may list; its folder.
    static std::string AddShare(const std::string& name, const std::vector<std::string>& users);
    // How many task records the user's store holds now.
    static std::size_t TaskRecordCount(const Login& login);
    // The folder where lighttpd would store request bodies.
    static std::string UploadFolder();
    // The settings the server runs with, and what a test needs to start one of its own.
    static std::map<std::string, std::string> Settings();
    static std::vector<std::string> ServeArguments();
    static const ServeProcess& Server();

private:
    static std::unique_ptr<testkit::ShareTree> tree_;
    static std::map<Front, std::unique_ptr<ServeProcess>> serves_;
    static std::map<Front, int> ports_;
    static Front front_;
};

// The web API through each front: what both must do alike.
class HttpApi : public ServedApi, public ::testing::WithParamInterface<Front> {
protected:
    void SetUp() override { UseFront(GetParam()); }
};

// The web server with its default front: its own limits and headers.
class HttpServer : public ServedApi {
protected:
    void SetUp() override { UseFront(Front::kScgi); }
};

// What the SCGI front promises beyond the CGI mode's.
class ScgiFront : public ServedApi {
protected:
    void SetUp() override { UseFront(Front::kScgi); }
};

ApiAnswer ParseAnswer(const HttpResponse& http);

// Whether the condition came to hold within 30 seconds.
bool Eventually(const std::function<bool()>& condition);

// Every byte but letters, digits and "-_.~" as %XX.
std::string UrlEncoded(const std::string& text);
