// 6. Through HTTP: "status" through lighttpd and the SCGI front, and through lighttpd and
// webapi-host as a CGI program (scripts/serve with each front), against a static file of the
// same server.
#include "rows.h"

#include "host_process.h"
#include "http_client.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace bench {

namespace {

const char* const kPassword = "bench-password";

// The SCGI front's target: at most this many times the static file.
constexpr double kFrontBound = 2.0;

std::string UsersFile(const BenchContext& context) {
    const ProcessRun hash = Run({"/usr/bin/openssl", "passwd", "-6", kPassword}, Environment());
    std::string path = context.work.Path("users");
    std::ofstream(path) << kUser << ":" << hash.out;
    return path;
}

// scripts/serve in the foreground until it is stopped with SIGTERM.
class Server {
public:
    Server(const BenchContext& context, const Md5Api& api, int port, const std::string& front)
        : launch_({"/bin/bash", context.repoDir + "/scripts/serve", "--port", std::to_string(port),
                   "--users", UsersFile(context), "--build", BuildDir(), "--state",
                   context.work.Path("serve-state-" + front), "--front", front},
                  api.env()) {
        const std::string ready = "Serving http://127.0.0.1:" + std::to_string(port) + "/";
        for (std::string line = launch_.ReadLine(); line.rfind(ready, 0) != 0;
             line = launch_.ReadLine()) {
            if (line.empty() && kill(launch_.pid(), 0) != 0) {
                throw std::runtime_error("scripts/serve did not start");
            }
        }
    }
    ~Server() {
        kill(launch_.pid(), SIGTERM);
        launch_.Finish();
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

private:
    static std::string BuildDir() {
        const std::string host = testkit::HostBinary();
        return host.substr(0, host.rfind("/bin/"));
    }
    Launch launch_;
};

// One GET on a fresh connection, timed from the connect to the last byte.
double TimedGet(int port, const std::string& target, const std::string& authorization,
                const char* what, bool finishedTask) {
    testkit::HttpRequest request;
    request.target = target;
    request.headers["Authorization"] = authorization;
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
    const Server frontServer(context, api, frontPort, "scgi");
    const int cgiPort = testkit::FreeLoopbackPort();
    const Server cgiServer(context, api, cgiPort, "cgi");
    const std::string authorization = testkit::BasicAuthorization(kUser, kPassword);
    const std::string status =
        "/webapi/entry.cgi?api=ZUVO.Tarnel.MD5&version=2&method=status&taskid=" + id;

    std::vector<double> staticFile, throughFront, throughCgi, commandLine;
    for (int round = context.Rounds(250, 40) + 5; round > 0; --round) {
        const double page = TimedGet(frontPort, "/", authorization, "the page", false);
        const double front = TimedGet(frontPort, status, authorization, "status", true);
        const double cgi = TimedGet(cgiPort, status, authorization, "status", true);
        const double direct = api.Status(id).run.seconds;
        // The first rounds warm the servers up.
        if (round <= context.Rounds(250, 40)) {
            staticFile.push_back(page);
            throughFront.push_back(front);
            throughCgi.push_back(cgi);
            commandLine.push_back(direct);
        }
    }

    section.notes = {
        "`scripts/serve` twice (lighttpd on 127.0.0.1, basic authentication against an "
        "`openssl passwd -6` file): with the SCGI front (the default: lighttpd hands "
        "/webapi/entry.cgi over SCGI to `webapi-host --scgi`, whose pooled children serve a "
        "request each) "
        "and with `--front cgi` (webapi-host as the CGI program). Each request on a fresh "
        "connection (`Connection: close`), from connect to the last byte; the static file is the "
        "page at `/` of the first server, behind the same authentication. The command-line "
        "`status` (a webapi-host process spawned directly) is shown for comparison. "
        "Interleaved; ratios are medians of per-round ratios."};
    section.table.header = {"request", "calls", "median (p10–p90)", "p99", "/ static file"};
    auto addRow = [&](const std::string& name, const std::vector<double>& seconds) {
        const Summary summary = Summarize(seconds);
        section.table.rows.push_back(
            {name, std::to_string(summary.count), FormatMedianSpread(summary),
             FormatSeconds(summary.p99),
             FormatRatio(Summarize(PairRatios(seconds, staticFile)).median)});
    };
    addRow("static file through lighttpd", staticFile);
    addRow("status through lighttpd + SCGI front", throughFront);
    addRow("status through lighttpd + CGI", throughCgi);
    addRow("status, webapi-host spawned directly", commandLine);
    const double ratio = Summarize(PairRatios(throughFront, staticFile)).median;
    context.report.AddTarget(
        {"status through the SCGI front: / static file ≤ " + FormatRatio(kFrontBound),
         FormatRatio(ratio), ratio <= kFrontBound, "HTTP through lighttpd and the SCGI front"});
    context.report.Add(std::move(section));
}

}  // namespace bench
