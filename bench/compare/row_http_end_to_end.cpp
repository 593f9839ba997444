// 11. End to end over HTTP, as the page meets it: a digest from its "start" to the "status" with
// "wait" that answers it, over one kept-alive connection, and "stop" until the tool is gone;
// against openssl md5 and kill by hand.
#include "rows.h"

#include "proc_scan.h"
#include "raw_connection.h"
#include "read_file.h"
#include "reference_md5.h"
#include "served_http.h"
#include "wait_until.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>

namespace bench {

namespace {

// The first two are ratios to openssl by hand; the third is a difference in seconds, 1 ms.
constexpr double kOneByteBound = 1.3;
constexpr double kSixteenMiBBound = 1.08;
constexpr double kStopExtraBound = 1e-3;

const char kStopFifo[] = "stop-over-http.fifo";

// The connection is opened before the clock starts, as the page's own is by then.
double DigestOverHttp(int port, const std::string& authorization, const std::string& sharePath,
                      const std::string& expected) {
    KeptAliveConnection connection(port);
    const Clock::time_point begin = Clock::now();
    const std::string id =
        SucceededData(
            connection.Get(Md5Target("method=start&file_path=" + sharePath), authorization),
            "start")
            .get("taskid", "")
            .asString();
    // The time runs over both requests, up to the parsed answer of the second.
    const Json::Value status = SucceededData(
        connection.Get(Md5Target("method=status&wait=30000&taskid=" + id), authorization),
        "status");
    const double seconds = SecondsBetween(begin, Clock::now());
    // A wrong digest ends the benchmark, so a quick but wrong answer never enters the times.
    if (status.get("md5", "").asString() != expected) {
        throw std::runtime_error("a digest over HTTP answered " + status.toStyledString());
    }
    // Sent after the clock has been read: ending the task is not part of the digest's time.
    connection.Get(Md5Target("method=stop&taskid=" + id), authorization);
    return seconds;
}

// A descriptor that becomes readable once the process has ended.
class ExitWatch {
public:
    // The descriptor stands for the process itself and not for its number, so a later process with
    // the same pid cannot be mistaken for it. It has to be opened while the process still exists.
    explicit ExitWatch(pid_t pid) : fd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {
        if (fd_ < 0) {
            throw std::runtime_error("pidfd_open failed");
        }
    }
    ~ExitWatch() { close(fd_); }
    // The destructor closes the descriptor; a copy would close it a second time.
    ExitWatch(const ExitWatch&) = delete;
    ExitWatch& operator=(const ExitWatch&) = delete;

    void Wait() const {
        pollfd entry{fd_, POLLIN, 0};
        // One entry is watched, so 1 means that the process has ended; 0 is the timeout of 60000
        // ms and -1 an error, and both throw.
        if (poll(&entry, 1, 60000) != 1) {
            throw std::runtime_error("a tool outlived its stop by a minute");
        }
    }

private:
    int fd_;
};

// The openssl md5 that reads the FIFO, once it is blocked reading it; -1 when none came.
pid_t ToolBlockedOn(const std::string& fifo) {
    const std::vector<std::string> tool = {"/usr/bin/openssl", "md5"};
    pid_t pid = -1;
    testkit::WaitUntil(
        [&] {
            // Three marks together: exactly these two arguments (no file name, since the tool
            // reads its standard input), the FIFO as that input, and a sleep in the kernel's pipe
            // read. Without the last one, a stop or kill could meet a tool that is still starting,
            // and its start-up would blur the time.
            pid = testkit::FindProcessIf([&](pid_t candidate) {
                return testkit::ProcessArguments(candidate) == tool &&
                       testkit::StandardInputOf(candidate) == fifo &&
                       testkit::Wchan(candidate).find("pipe_read") != std::string::npos;
            });
            return pid > 0;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(1));
    return pid;
}

// Both times of the stop count from the same moment, just before it is sent.
struct StopTimes {
    double statusSeconds = 0;    // a status on the same connection just before: any request's cost
    double answeredSeconds = 0;  // the stop sent to its answer read
    double goneSeconds = 0;      // the stop sent to the tool's end
};

// A stop sent on the page's connection while the tool reads the FIFO.
StopTimes StopOverHttp(int port, const std::string& authorization, const std::string& sharePath,
                       const std::string& fifo, int writer) {
    KeptAliveConnection connection(port);
    // The worker starts its tool on a FIFO once it can be read.
    if (write(writer, "x", 1) != 1) {
        throw std::runtime_error("cannot write to the FIFO");
    }
    const std::string id =
        SucceededData(
            connection.Get(Md5Target("method=start&file_path=" + sharePath), authorization),
            "start")
            .get("taskid", "")
            .asString();
    const pid_t tool = ToolBlockedOn(fifo);
    if (tool < 0) {
        throw std::runtime_error("no tool came to read the FIFO");
    }
    // Must come before the stop: a tool that has ended and been reaped can no longer be opened by
    // its pid.
    const ExitWatch gone(tool);
    StopTimes times;
    const Clock::time_point asked = Clock::now();
    SucceededData(connection.Get(Md5Target("method=status&taskid=" + id), authorization), "status");
    // One reading serves as the end of the status and the start of the stop.
    const Clock::time_point begin = Clock::now();
    times.statusSeconds = SecondsBetween(asked, begin);
    connection.Get(Md5Target("method=stop&taskid=" + id), authorization);
    times.answeredSeconds = SecondsBetween(begin, Clock::now());
    // Returns at once when the tool ended before the answer was read. The time to its end is taken
    // after the answer in any case, so it includes the answer.
    gone.Wait();
    times.goneSeconds = SecondsBetween(begin, Clock::now());
    return times;
}

double KillByHand(const std::string& fifo) {
    testkit::Streams streams;
    streams.input = fifo;
    Launch tool({"/usr/bin/openssl", "md5"}, Environment(), streams);
    // No byte is needed here: the tool is started directly and blocks on the empty FIFO. Comparing
    // the pids makes sure that the process found is this one and not a task's tool left over; a
    // result of -1 fails the same test.
    if (ToolBlockedOn(fifo) != tool.pid()) {
        throw std::runtime_error("openssl by hand did not come to read the FIFO");
    }
    const ExitWatch gone(tool.pid());
    const Clock::time_point begin = Clock::now();
    kill(tool.pid(), SIGTERM);
    gone.Wait();
    const double seconds = SecondsBetween(begin, Clock::now());
    // After the clock has been read, so that finishing the launch stays out of the time.
    tool.Finish();
    return seconds;
}

// The times by hand stay empty for a measure that has no counterpart. Where present, entry i of
// both lists comes from the same round, as the paired ratios and differences need.
struct Pair {
    std::string name;
    std::vector<double> module;
    std::vector<double> byHand;
};

// The rounds, the first three warming the server up.
std::vector<Pair> MeasureRounds(const BenchContext& context, int port,
                                const std::string& authorization, int writer) {
    const std::string fifo = context.work.RealPath(kStopFifo);
    std::vector<Pair> pairs = {{"1 byte", {}, {}},
                               {"16 MiB", {}, {}},
                               {"stop → tool gone", {}, {}},
                               {"stop → its answer", {}, {}},
                               {"status on the same connection", {}, {}}};
    // The 1-byte and the 16 MiB file.
    const SizedFile* files[] = {&context.throughputFiles.front(), &context.throughputFiles.at(2)};
    // Counts down: with 150 rounds it starts at 153, and 153 to 151 are run but not kept.
    for (int round = context.Rounds(150, 30) + 3; round > 0; --round) {
        double module[5];
        double byHand[3];
        for (int i = 0; i < 2; ++i) {
            const std::string real = context.work.RealPath(files[i]->name);
            // The reference digest is an argument, so it is worked out before the function starts
            // its clock.
            module[i] = DigestOverHttp(port, authorization, context.work.SharePath(files[i]->name),
                                       testkit::ReferenceMd5(real));
            // Directly after the module's digest of the same file, so that both halves of a ratio
            // meet the machine in much the same state.
            byHand[i] = RunOpensslMd5(real).seconds;
        }
        const StopTimes stop =
            StopOverHttp(port, authorization, context.work.SharePath(kStopFifo), fifo, writer);
        // These indices follow the order of the pairs above, where the tool's end comes before the
        // answer.
        module[2] = stop.goneSeconds;
        module[3] = stop.answeredSeconds;
        module[4] = stop.statusSeconds;
        byHand[2] = KillByHand(fifo);
        if (round <= context.Rounds(150, 30)) {
            for (int i = 0; i < 5; ++i) {
                pairs[i].module.push_back(module[i]);
                // Only the two digests and the stop have a time by hand.
                if (i < 3) {
                    pairs[i].byHand.push_back(byHand[i]);
                }
            }
        }
    }
    return pairs;
}

long PeakKiB(pid_t pid) {
    const std::string status = testkit::ReadFile("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("VmHWM:");
    // Skips the six characters of the label; the conversion passes over blanks and stops at the
    // unit, so "VmHWM:  5120 kB" gives 5120. A process without the line gives 0.
    return at == std::string::npos ? 0 : std::stol(status.substr(at + 6));
}

// The front's peak so far, and that of its child that holds a waiting status (read while it
// waits: the wait is its last work); in KiB.
std::pair<long, long> FrontPeaks(const BenchContext& context, pid_t server, int port,
                                 const std::string& authorization, int writer) {
    // Two connections are needed: this one starts and stops the task, while the other is held by
    // the status that waits.
    KeptAliveConnection connection(port);
    if (write(writer, "x", 1) != 1) {
        throw std::runtime_error("cannot write to the FIFO");
    }
    const std::string id =
        SucceededData(
            connection.Get(Md5Target("method=start&file_path=" + context.work.SharePath(kStopFifo)),
                           authorization),
            "start")
            .get("taskid", "")
            .asString();
    // With its tool blocked on the FIFO the task cannot finish, so the status sent next has
    // something to wait for.
    ToolBlockedOn(context.work.RealPath(kStopFifo));
    pid_t front = -1;
    // Its pooled children have its arguments too: the front is the one that serve started.
    for (const testkit::ProcEntry& entry : testkit::DescendantsOf(server)) {
        const std::vector<std::string> args = testkit::ProcessArguments(entry.pid);
        // Being a direct child of the server's process tells the front from its pooled children.
        // The size is checked first because a process may have no second argument.
        if (entry.ppid == server && args.size() > 1 && args[1] == "--scgi") {
            front = entry.pid;
        }
    }
    testkit::RawConnection waiting(port);
    // Written by hand on a raw connection, because the answer must not be awaited here: the child
    // is measured in the meantime. "Connection: close" lets the final read end when the server
    // closes.
    waiting.Send("GET " + Md5Target("method=status&wait=30000&taskid=" + id) +
                 " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                 "\r\nConnection: close\r\nAuthorization: " + authorization + "\r\n\r\n");
    pid_t child = -1;
    testkit::WaitUntil(
        [&] {
            // Of the front's direct children, one asleep in a poll is taken as the holder of the
            // waiting status. The search repeats every millisecond, for up to 30 s.
            for (const testkit::ProcEntry& entry : testkit::DescendantsOf(front)) {
                if (entry.ppid == front &&
                    testkit::Wchan(entry.pid).find("poll") != std::string::npos) {
                    child = entry.pid;
                }
            }
            return child > 0;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(1));
    if (child < 0) {
        throw std::runtime_error("no child of the front came to hold the waiting status");
    }
    // Both are read before the stop: once the status is answered the child may end, and its entry
    // in /proc goes with it.
    const std::pair<long, long> peaks{PeakKiB(front), PeakKiB(child)};
    connection.Get(Md5Target("method=stop&taskid=" + id), authorization);
    // The status waits 30 s at most, well inside this limit of a minute.
    waiting.ReadToClose(Clock::now() + std::chrono::minutes(1));
    return peaks;
}

// Each target takes the median of per-round values and not a quotient of two medians, so a slow
// round weighs on both of its halves.
void AddTargets(const BenchContext& context, const std::vector<Pair>& pairs) {
    const std::string transport = "HTTP through lighttpd and the SCGI front";
    const double oneByteRatio = Summarize(PairRatios(pairs[0].module, pairs[0].byHand)).median;
    context.report.AddTarget({"1 byte end to end over one kept-alive connection / openssl ≤ " +
                                  FormatRatio(kOneByteBound),
                              FormatRatio(oneByteRatio), oneByteRatio <= kOneByteBound, transport});
    const double sixteenRatio = Summarize(PairRatios(pairs[1].module, pairs[1].byHand)).median;
    context.report.AddTarget({"16 MiB end to end / openssl ≤ " + FormatRatio(kSixteenMiBBound),
                              FormatRatio(sixteenRatio), sixteenRatio <= kSixteenMiBBound,
                              transport});
    // Judged by the difference and not the ratio: with a kill of 0.4 ms and a stop of 1.2 ms the
    // extra is 0.8 ms, which meets the bound although the stop takes three times as long.
    const double stopExtra = Summarize(PairDifferences(pairs[2].module, pairs[2].byHand)).median;
    context.report.AddTarget({"stop to the tool gone ≤ kill by hand + 1 ms",
                              "kill " + FormatSeconds(Summarize(pairs[2].byHand).median) + " + " +
                                  FormatSeconds(stopExtra),
                              stopExtra <= kStopExtraBound, transport});
}

}  // namespace

void RunHttpEndToEndRow(const BenchContext& context) {
    const Md5Api api = context.ApiFor(context.work.NewTaskRoot("tasks-http-end-to-end"));
    const int port = testkit::FreeLoopbackPort();
    const ServeScript server(context, api, port, "scgi");
    const std::string authorization = testkit::BasicAuthorization(kUser, kHttpPassword);
    context.work.MakeFifo(kStopFifo);
    const std::string fifo = context.work.RealPath(kStopFifo);
    // Held open for writing all along: each tool blocks reading the FIFO until it is killed.
    const int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) {
        throw std::runtime_error("cannot hold the FIFO open");
    }
    const std::vector<Pair> pairs = MeasureRounds(context, port, authorization, writer);
    // Taken after all rounds, on the same server, so the front's peak covers the whole row's load.
    const std::pair<long, long> peaks =
        FrontPeaks(context, server.pid(), port, authorization, writer);
    close(writer);

    Section section;
    section.title = "11. End to end over HTTP";
    section.notes = {
        "`scripts/serve` (lighttpd and the SCGI front, basic authentication with the password "
        "cache) as a browser reaches it. A digest: `start`, then `status` with `wait=30000`, on "
        "one kept-alive connection opened before the clock starts (the page's own is open by "
        "then), until the answer with the digest has been read; against `openssl md5 FILE`, "
        "spawn to exit. Stop: a task whose tool blocks reading a FIFO that the benchmark holds "
        "open, from the `stop` sent on a kept-alive connection to the tool's end (its pidfd "
        "readable); against `openssl md5` reading the same FIFO, blocked likewise, from "
        "`kill(SIGTERM)` to its end. Beside it, module only: the stop to its answer, and a "
        "`status` sent on the same connection just before the stop (what any request costs "
        "there). Interleaved; ratios and differences are medians of per-round ones."};
    section.table.header = {"measure",           "rounds",           "module (p10–p90)",
                            "by hand (p10–p90)", "module / by hand", "module − by hand"};
    for (const Pair& pair : pairs) {
        // Measures of the module alone leave the cells by hand blank; there is nothing to pair
        // them with.
        const bool paired = !pair.byHand.empty();
        section.table.rows.push_back(
            {pair.name, std::to_string(pair.module.size()),
             FormatMedianSpread(Summarize(pair.module)),
             paired ? FormatMedianSpread(Summarize(pair.byHand)) : "",
             paired ? FormatRatio(Summarize(PairRatios(pair.module, pair.byHand)).median) : "",
             paired ? FormatSeconds(Summarize(PairDifferences(pair.module, pair.byHand)).median)
                    : ""});
    }
    section.notes.push_back("Peak memory (`VmHWM`): the front " + FormatKiB(peaks.first) +
                            " at the row's end; its child that holds a waiting `status` " +
                            FormatKiB(peaks.second) + ", read while it waits.");
    context.report.Add(std::move(section));
    AddTargets(context, pairs);
}

}  // namespace bench
