// The web server as a browser reaches it: scripts/serve (lighttpd and the front, every path
// behind the login) started by the benchmark, a plain lighttpd serving a static file without
// authentication (the floor of any request), and a connection kept alive as a browser keeps it.
#pragma once

#include "kit_names.h"
#include "rows.h"

#include "http_client.h"

#include <string>
#include <vector>

namespace bench {

// The one password of every login of the benchmark's servers.
extern const char* const kHttpPassword;

// scripts/serve in the foreground, with these logins, until the object ends (SIGTERM); the
// serve of another tree's scripts/ when serveTree is given.
class ServeScript {
public:
    ServeScript(const BenchContext& context, const Md5Api& api, int port, const std::string& front,
                const std::vector<std::string>& users = {kUser}, const std::string& serveTree = "");
    ~ServeScript();
    ServeScript(const ServeScript&) = delete;
    ServeScript& operator=(const ServeScript&) = delete;

    pid_t pid() const { return launch_.pid(); }

private:
    Launch launch_;
};

// lighttpd with nothing but a document root holding index.html, in the foreground.
class PlainLighttpd {
public:
    PlainLighttpd(const BenchContext& context, int port);
    ~PlainLighttpd();
    PlainLighttpd(const PlainLighttpd&) = delete;
    PlainLighttpd& operator=(const PlainLighttpd&) = delete;

private:
    Launch launch_;
};

// One HTTP/1.1 connection over several requests; throws when an answer does not come whole
// within a minute or the server closes the connection.
class KeptAliveConnection {
public:
    explicit KeptAliveConnection(int port);
    ~KeptAliveConnection();
    KeptAliveConnection(const KeptAliveConnection&) = delete;
    KeptAliveConnection& operator=(const KeptAliveConnection&) = delete;

    testkit::HttpResponse Get(const std::string& target, const std::string& authorization);
    // The connection's last request: the server closes it after the answer.
    testkit::HttpResponse GetLast(const std::string& target, const std::string& authorization);

private:
    testkit::HttpResponse Exchange(const std::string& target, const std::string& authorization,
                                   const char* connection);

    int port_;
    int fd_;
    std::string pending_;
};

// GET /webapi/entry.cgi for the MD5 API, version 2: "method=...&..." as the rest of the query.
std::string Md5Target(const std::string& query);
// The answer's envelope data; throws with what answered when it did not succeed.
Json::Value SucceededData(const testkit::HttpResponse& response, const char* what);

}  // namespace bench
