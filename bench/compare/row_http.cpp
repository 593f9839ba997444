// 6. Through HTTP: "status" through lighttpd and the SCGI front, and through lighttpd and
// webapi-host as a CGI program (scripts/serve with each front), against a static file of a plain
// lighttpd without authentication, and of the same server with and without its limit of failed
// logins.
#include "rows.h"

#include "served_http.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bench {

namespace {

// The SCGI front's target: at most this many times a static file from a plain lighttpd.
constexpr double kFrontBound = 4.0;

// One GET on a fresh connection, timed from the connect to the last byte; no authorization
// header when it is empty.
double TimedGet(int port, const std::string& target, const std::string& authorization,
                const char* what, bool finishedTask) {
    testkit::HttpRequest request;
    request.target = target;
    if (!authorization.empty()) {
        request.headers["Authorization"] = authorization;
    }
    const Clock::time_point begin = Clock::now();
    const testkit::HttpResponse response = testkit::Exchange(port, request);
    const double seconds = SecondsBetween(begin, Clock::now());
    const bool finished = ParseEnvelope(response.body)["data"].get("finished", false).asBool();
    if (response.status != 200 || (finishedTask && !finished)) {
        throw std::runtime_error(std::string(what) + " answered " +
                                 std::to_string(response.status) + ": " + response.body);
    }
    return seconds;
}

// A tree whose scripts/ and page are this one's, but whose lighttpd configuration runs no
// script of the limit of failed logins (mod_magnet stays loaded); its folder.
std::string TreeWithoutLoginLimit(const BenchContext& context) {
    std::string tree = context.work.Path("without-login-limit");
    Run({"/bin/mkdir", "-p", tree + "/scripts"});
    Run({"/bin/ln", "-s", context.repoDir + "/web", tree + "/web"});
    for (const char* name : {"serve", "login-limit.lua"}) {
        Run({"/bin/cp", context.repoDir + "/scripts/" + name, tree + "/scripts/"});
    }
    std::ifstream in(context.repoDir + "/scripts/lighttpd.conf.in");
    std::ostringstream kept;
    bool inLimit = false;
    for (std::string line; std::getline(in, line);) {
        inLimit = inLimit || line.rfind("$REQUEST_HEADER[\"Authorization\"]", 0) == 0;
        if (!inLimit) {
            kept << line << "\n";
        }
        inLimit = inLimit && line != "}";
    }
    std::ofstream(tree + "/scripts/lighttpd.conf.in") << kept.str();
    return tree;
}

// The rounds' times of each request, in seconds.
struct HttpTimes {
    std::vector<double> plainFile, staticFile, unlimitedFile, keptFile, keptUnlimitedFile,
        throughFront, throughCgi, commandLine;
};

// One GET of the page on the connection, timed from the request to the last byte.
double TimedKeptAliveGet(KeptAliveConnection& connection, const std::string& authorization) {
    const Clock::time_point begin = Clock::now();
    const testkit::HttpResponse response = connection.Get("/", authorization);
    const double seconds = SecondsBetween(begin, Clock::now());
    if (response.status != 200) {
        throw std::runtime_error("the page answered " + std::to_string(response.status));
    }
    return seconds;
}

void AddTable(Section& section, const HttpTimes& times) {
    section.notes = {
        "`scripts/serve` three times (lighttpd on 127.0.0.1, basic authentication against an "
        "`openssl passwd -6` file): with the SCGI front (the default: lighttpd hands "
        "/webapi/entry.cgi over SCGI to `webapi-host --scgi`, whose pooled children serve a "
        "request each) "
        "and with `--front cgi` (webapi-host as the CGI program). Each request on a fresh "
        "connection (`Connection: close`), from connect to the last byte. The floor is a static "
        "file (a small index.html) from a plain lighttpd started with nothing but its document "
        "root: no authentication, no other module; the page at `/` of the first server, behind "
        "the same authentication, is shown beside it, and beside that the page of a third "
        "server whose lighttpd runs no script of the limit of failed logins (login-limit.lua), "
        "which the first runs twice for each request that carries credentials; both also on a "
        "connection each kept alive over the rounds. The command-line "
        "`status` (a webapi-host process spawned directly) is shown for comparison. "
        "Interleaved; ratios are medians of per-round ratios."};
    section.table.header = {"request",          "calls",
                            "median (p10–p90)", "p99",
                            "/ plain lighttpd", "/ static file, same login"};
    auto addRow = [&](const std::string& name, const std::vector<double>& seconds) {
        const Summary summary = Summarize(seconds);
        section.table.rows.push_back(
            {name, std::to_string(summary.count), FormatMedianSpread(summary),
             FormatSeconds(summary.p99),
             FormatRatio(Summarize(PairRatios(seconds, times.plainFile)).median),
             FormatRatio(Summarize(PairRatios(seconds, times.staticFile)).median)});
    };
    addRow("static file, plain lighttpd without authentication", times.plainFile);
    addRow("static file through lighttpd, logged in", times.staticFile);
    addRow("static file through lighttpd, logged in, without the login limit", times.unlimitedFile);
    addRow("the same static file, logged in, on a kept-alive connection", times.keptFile);
    addRow("the same without the login limit, on a kept-alive connection", times.keptUnlimitedFile);
    addRow("status through lighttpd + SCGI front", times.throughFront);
    addRow("status through lighttpd + CGI", times.throughCgi);
    addRow("status, webapi-host spawned directly", times.commandLine);
    section.notes.push_back(
        "The login limit: the static file with it / without it, medians of per-round ratios: " +
        FormatRatio(Summarize(PairRatios(times.staticFile, times.unlimitedFile)).median) +
        " on fresh connections, " +
        FormatRatio(Summarize(PairRatios(times.keptFile, times.keptUnlimitedFile)).median) +
        " on kept-alive ones.");
}

}  // namespace

void RunHttpRow(const BenchContext& context) {
    Section section;
    section.title = "6. Through HTTP";
    if (access((context.repoDir + "/scripts/serve").c_str(), R_OK) != 0) {
        section.notes = {"Left out: this tree has no `scripts/serve`."};
        context.report.Add(std::move(section));
        return;
    }
    const Md5Api api = context.ApiFor(context.work.NewTaskRoot("tasks-http"));
    const std::string id = api.Start(context.work.SharePath(context.throughputFiles[0].name));
    StatusUntilFinished(api, id);
    const int frontPort = testkit::FreeLoopbackPort();
    const ServeScript frontServer(context, api, frontPort, "scgi");
    const int cgiPort = testkit::FreeLoopbackPort();
    const ServeScript cgiServer(context, api, cgiPort, "cgi");
    const int unlimitedPort = testkit::FreeLoopbackPort();
    const ServeScript unlimitedServer(context, api, unlimitedPort, "scgi", {kUser},
                                      TreeWithoutLoginLimit(context));
    const int plainPort = testkit::FreeLoopbackPort();
    const PlainLighttpd plainServer(context, plainPort);
    const std::string authorization = testkit::BasicAuthorization(kUser, kHttpPassword);
    const std::string status =
        "/webapi/entry.cgi?api=ZUVO.Tarnel.MD5&version=2&method=status&taskid=" + id;

    // The script's cost stands out of a request's own on a connection kept alive.
    KeptAliveConnection limitedConnection(frontPort);
    KeptAliveConnection unlimitedConnection(unlimitedPort);
    HttpTimes times;
    for (int round = context.Rounds(250, 40) + 5; round > 0; --round) {
        // The target's pair last and side by side: a request just after a spawned process
        // pays for what that process left behind (caches, the scheduler's view of the CPU).
        const double direct = api.Status(id).run.seconds;
        const double cgi = TimedGet(cgiPort, status, authorization, "status", true);
        const double keptUnlimited = TimedKeptAliveGet(unlimitedConnection, authorization);
        const double kept = TimedKeptAliveGet(limitedConnection, authorization);
        const double unlimited =
            TimedGet(unlimitedPort, "/", authorization, "the page without the limit", false);
        const double page = TimedGet(frontPort, "/", authorization, "the page", false);
        const double plain = TimedGet(plainPort, "/", "", "the plain lighttpd", false);
        const double front = TimedGet(frontPort, status, authorization, "status", true);
        // The first rounds warm the servers up.
        if (round <= context.Rounds(250, 40)) {
            times.plainFile.push_back(plain);
            times.staticFile.push_back(page);
            times.unlimitedFile.push_back(unlimited);
            times.keptFile.push_back(kept);
            times.keptUnlimitedFile.push_back(keptUnlimited);
            times.throughFront.push_back(front);
            times.throughCgi.push_back(cgi);
            times.commandLine.push_back(direct);
        }
    }

    AddTable(section, times);
    const double ratio = Summarize(PairRatios(times.throughFront, times.plainFile)).median;
    context.report.AddTarget({"status over HTTP, logged in: / static file of a plain lighttpd ≤ " +
                                  FormatRatio(kFrontBound),
                              FormatRatio(ratio), ratio <= kFrontBound,
                              "HTTP through lighttpd and the SCGI front"});
    context.report.Add(std::move(section));
}

}  // namespace bench
