// 12. Concurrency over HTTP: 64 digests of 16 MiB started at once through lighttpd and the front,
// for one user and for four, until every "status" with "wait" has answered; the wall time and
// the CPU time of everything that served them, against 64 tools at once.
#include "rows.h"

#include "proc_scan.h"
#include "read_file.h"
#include "served_http.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace bench {

namespace {

// Upper limit for two medians, wall and CPU, each relative to the tools by hand: 1.12 allows 12%
// more.
constexpr double kBound = 1.12;

// The CPU time of a process and of the children it has reaped; 0 once it is gone.
double ProcessCpuSeconds(pid_t pid) {
    const std::string stat = testkit::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The command stands in parentheses and may hold spaces or ")" itself, so only the last ")"
    // surely ends it. Text without one counts as a process that is gone.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    // After the command: the state, then ten fields before utime, stime, cutime and cstime.
    std::istringstream fields(stat.substr(close + 2));
    std::string skipped;
    // The state is field 3 of the line and utime is field 14, hence eleven words to skip.
    for (int i = 0; i < 11; ++i) {
        fields >> skipped;
    }
    double ticks = 0;
    for (int i = 0; i < 4; ++i) {
        long long value = 0;
        fields >> value;
        ticks += static_cast<double>(value);
    }
    // The kernel counts in clock ticks: at 100 a second, 250 ticks are 2.5 s.
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// lighttpd, the front and every child they have, living or reaped by them; the workers,
// orphaned to this process, once it has reaped them.
double ServedCpuSeconds(pid_t server) {
    // The sum also holds whatever this process reaped earlier, the tools of past rounds among it,
    // so only the difference of two readings means anything. A child that ends and is reaped in
    // between moves from its own entry to its parent's reaped time and stays counted.
    double seconds = ProcessCpuSeconds(server) + ChildrenCpuSeconds();
    for (const testkit::ProcEntry& entry : testkit::DescendantsOf(server)) {
        seconds += ProcessCpuSeconds(entry.pid);
    }
    return seconds;
}

// The workers of a round, orphaned to this process (a child subreaper) when their
// intermediate ended; each ends soon after its result.
void ReapWorkers(std::size_t count, pid_t server) {
    const Clock::time_point deadline = Clock::now() + std::chrono::minutes(1);
    for (std::size_t reaped = 0; reaped < count;) {
        // Takes any child of this process that has ended, so no other child may end here: it would
        // be counted as a worker. The call gives 0 while children exist but none has ended, and -1
        // when there is none left or on an error.
        const pid_t pid = waitpid(-1, nullptr, WNOHANG);
        // The server is a child of this process too; its end must not pass for a worker's.
        if (pid == server) {
            throw std::runtime_error("scripts/serve ended during the round");
        }
        if (pid > 0) {
            ++reaped;
        } else if (pid < 0 || Clock::now() > deadline) {
            throw std::runtime_error("the round's workers were not all reaped");
        } else {
            usleep(500);
        }
    }
}

// Holds every client until all are connected, then lets them go at once.
class StartGate {
public:
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition is checked under the lock, so a thread that arrives after Open() passes
        // straight through and a spurious wake-up goes back to waiting.
        opened_.wait(lock, [this] { return open_; });
    }
    void Open() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// One client per file. Its thread alone writes the task, digest and error, and ServedRound reads
// them only after joining the threads, so they need no lock.
struct Client {
    std::unique_ptr<KeptAliveConnection> connection;
    std::string authorization;
    std::string taskId;
    std::string digest;
    std::string error;
};

// Runs on a thread of its own. An exception that left it would end the whole program, so the
// message is kept in the client and ServedRound throws it again after the join.
void RunClient(Client& client, StartGate& gate, const std::string& sharePath) {
    gate.Wait();
    try {
        client.taskId =
            SucceededData(client.connection->Get(Md5Target("method=start&file_path=" + sharePath),
                                                 client.authorization),
                          "start")
                .get("taskid", "")
                .asString();
        // An answer without "md5" leaves the digest empty, which later counts as a wrong digest
        // and not as an error.
        client.digest =
            SucceededData(client.connection->Get(
                              Md5Target("method=status&wait=30000&taskid=" + client.taskId),
                              client.authorization),
                          "status")
                .get("md5", "")
                .asString();
    } catch (const std::exception& error) {
        client.error = error.what();
    }
}

// One timed round: connect all clients, let them go together, join them, reap the workers, then
// take the second CPU reading. The "stop" requests come last, outside both measurements.
ToolsRound ServedRound(const BenchContext& context, int port, pid_t server,
                       const std::vector<std::string>& users,
                       const std::vector<std::string>& expected) {
    const std::size_t count = context.concurrentFiles.size();
    std::vector<Client> clients(count);
    for (std::size_t i = 0; i < count; ++i) {
        clients[i].connection = std::make_unique<KeptAliveConnection>(port);
        // Deals the users out in turn: with four of them, clients 0, 4 and 8 are the first user's;
        // with one, every client is.
        clients[i].authorization =
            testkit::BasicAuthorization(users[i % users.size()], kHttpPassword);
    }
    StartGate gate;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < count; ++i) {
        // The thread keeps its own copy of the path but refers to the client and the gate, so the
        // vector of clients must not grow from here on.
        threads.emplace_back(RunClient, std::ref(clients[i]), std::ref(gate),
                             context.work.SharePath(context.concurrentFiles[i]));
    }
    // Read with all connections made and before the clock starts: neither connecting nor the scan
    // of /proc falls into the wall time.
    const double cpuBefore = ServedCpuSeconds(server);
    const Clock::time_point begin = Clock::now();
    gate.Open();
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The wall time ends with the last digest read; reaping is not part of it. The other two
    // values are filled in below.
    ToolsRound result{SecondsBetween(begin, Clock::now()), 0, 0};
    // A failed request started no worker to wait for.
    for (const Client& client : clients) {
        if (!client.error.empty()) {
            throw std::runtime_error("a digest at once over HTTP failed: " + client.error);
        }
    }
    // A worker's time enters the children's total only once it is reaped, so this must come before
    // the second CPU reading. It expects one worker for each client.
    ReapWorkers(count, server);
    // The front reaps its last children as they end.
    usleep(50000);
    result.cpuSeconds = ServedCpuSeconds(server) - cpuBefore;
    for (std::size_t i = 0; i < count; ++i) {
        // Adds 1 for a match. Files, clients and expected digests share one index.
        result.right += clients[i].digest == expected[i];
        clients[i].connection->GetLast(Md5Target("method=stop&taskid=" + clients[i].taskId),
                                       clients[i].authorization);
    }
    return result;
}

// The times hold one entry per round, in the order of the rounds, which lets the ratios pair
// entries by position; the right digests are summed over all rounds.
struct Side {
    std::string name;
    std::vector<double> wall;
    std::vector<double> cpu;
    int right = 0;
};

}  // namespace

void RunHttpConcurrencyRow(const BenchContext& context) {
    const std::string all = std::to_string(context.concurrentFiles.size());
    // One user's share of the front's children, too, holds every status that waits.
    const Md5Api api = context.ApiFor(
        context.work.NewTaskRoot("tasks-http-concurrency"),
        {{"ZUVO_WORKER_CAP", all}, {"ZUVO_MACHINE_CAP", all}, {"ZUVO_FRONT_USER_CHILDREN", all}});
    const std::vector<std::string> expected = ReferenceDigests(context);
    // Set before the server starts, so that its orphaned workers come to this process.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const int port = testkit::FreeLoopbackPort();
    std::vector<Side> sides = {
        {"one user", {}, {}, 0}, {"four users", {}, {}, 0}, {"64 tools by hand", {}, {}, 0}};
    {
        // The block bounds the server's life: it is destroyed before this process gives up being
        // the subreaper.
        const ServeScript server(context, api, port, "scgi", kBenchUsers);
        // In the order of the first two sides; the third side is the tools by hand.
        const std::vector<std::vector<std::string>> users = {{kUser}, kBenchUsers};
        for (int round = context.Rounds(15, 3); round > 0; --round) {
            // Each round measures all three sides, so a slow drift of the machine touches them
            // alike.
            for (std::size_t side = 0; side < 2; ++side) {
                const ToolsRound served =
                    ServedRound(context, port, server.pid(), users[side], expected);
                sides[side].wall.push_back(served.wallSeconds);
                sides[side].cpu.push_back(served.cpuSeconds);
                sides[side].right += served.right;
            }
            const ToolsRound tools = RunToolsAtOnce(context, expected);
            sides[2].wall.push_back(tools.wallSeconds);
            sides[2].cpu.push_back(tools.cpuSeconds);
            sides[2].right += tools.right;
        }
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);

    const std::size_t count = context.concurrentFiles.size();
    // The digests a side must get right over all rounds: 64 files in 15 rounds make 960.
    const std::string perSide = std::to_string(count * sides[2].wall.size());
    Section section;
    section.title = "12. Concurrency over HTTP";
    section.notes = {
        std::to_string(count) +
        " distinct 16 MiB files, each on a kept-alive connection of its own to `scripts/serve` "
        "(lighttpd and the SCGI front; `ZUVO_WORKER_CAP`, `ZUVO_MACHINE_CAP` and "
        "`ZUVO_FRONT_USER_CHILDREN` " +
        all +
        "), all connected first and then let go at once: `start`, then `status` with "
        "`wait=30000`, until the last digest has been read. One user: every request is "
        "`nobody`'s; four users: `nobody`, `daemon`, `bin` and `sys` in turn. CPU: of lighttpd, "
        "the front and every child they made (from /proc, their own and their reaped children's "
        "time), and of the workers with their tools, which end orphaned to the benchmark (a child "
        "subreaper) and are reaped by it; the clients' own time is not counted. By hand: " +
        std::to_string(count) +
        " `openssl md5 FILE` spawned at once, until the last exits, and their CPU time. "
        "Interleaved; ratios are medians of per-round ratios."};
    section.table.header = {"side",           "rounds",        "wall (p10–p90)", "CPU (p10–p90)",
                            "wall / by hand", "CPU / by hand", "digests right"};
    // The tools' own row is divided by itself, so its ratios come out as 1.
    for (const Side& side : sides) {
        section.table.rows.push_back(
            {side.name, std::to_string(side.wall.size()), FormatMedianSpread(Summarize(side.wall)),
             FormatMedianSpread(Summarize(side.cpu)),
             FormatRatio(Summarize(PairRatios(side.wall, sides[2].wall)).median),
             FormatRatio(Summarize(PairRatios(side.cpu, sides[2].cpu)).median),
             std::to_string(side.right) + "/" + perSide});
    }
    context.report.Add(std::move(section));
    for (std::size_t i = 0; i < 2; ++i) {
        const double wall = Summarize(PairRatios(sides[i].wall, sides[2].wall)).median;
        const double cpu = Summarize(PairRatios(sides[i].cpu, sides[2].cpu)).median;
        // A single wrong digest fails the target, however good the times are.
        const bool right = std::to_string(sides[i].right) == perSide;
        context.report.AddTarget({all + " × 16 MiB at once over HTTP, " + sides[i].name +
                                      ": wall and CPU / " + all + " tools ≤ " + FormatRatio(kBound),
                                  "wall " + FormatRatio(wall) + ", CPU " + FormatRatio(cpu) +
                                      (right ? ", every digest right" : ", digests wrong"),
                                  wall <= kBound && cpu <= kBound && right,
                                  "HTTP through lighttpd and the SCGI front"});
    }
}

}  // namespace bench
