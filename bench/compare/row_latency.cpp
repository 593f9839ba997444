// 2. Request latency: whole webapi-host processes for start, status (running
// task, running task with progress, finished task) and stop, against the 101
// floor and against /bin/true.
#include "rows.h"

#include "proc_scan.h"
#include "wait_until.h"

#include <signal.h>
#include <unistd.h>

#include <stdexcept>

namespace bench {

namespace {

// The samples of one kind of request, one entry per round, so that the entry at an index belongs
// to the same round as the floor sample at that index and the two can be divided. A bound above 0
// also makes the row a target in the report.
struct Call {
    std::string name;
    std::vector<double> seconds;
    double bound;  // of the ratio to the floor; 0 when there is none
};

// A task whose tool is stopped halfway through a large file, so its "status" carries progress.
class HaltedTool {
public:
    // The file gets its full size before the task starts, so the tool finds a large file from its
    // first read. The tool is then looked for by its arguments and by the file on its standard
    // input together, since the arguments alone would also match an openssl hashing another file.
    HaltedTool(const BenchContext& context, const Md5Api& api) : api_(api) {
        // Sparse: long enough to read for the tool to be caught halfway, without the disk space.
        const std::string name = "halted-sparse.bin";
        const std::string real = context.work.MakeFile(name, "");
        // 4 shifted by 30 bits is 4,294,967,296 bytes. The LL suffix makes the shift 64 bits wide;
        // the result does not fit a 32-bit int.
        if (truncate(real.c_str(), 4LL << 30) != 0) {
            throw std::runtime_error("cannot size " + real);
        }
        taskId_ = api.Start(context.work.SharePath(name));
        const std::vector<std::string> tool = {"/usr/bin/openssl", "md5"};
        const bool found = testkit::WaitUntil(
            [&] {
                pid_ = testkit::FindProcessIf([&](pid_t pid) {
                    return testkit::ProcessArguments(pid) == tool &&
                           testkit::StandardInputOf(pid) == real;
                });
                // An offset above 0 shows that the tool has begun to read, so stopping it now
                // leaves a partly read file. The pid is tested first, so the offset is not asked
                // for when no process matched.
                return pid_ > 0 && testkit::StandardInputOffsetOf(pid_) > 0;
            },
            std::chrono::seconds(30));
        // The order of the two tests matters: after a timeout pid_ may still be -1, and kill with
        // -1 signals every process the caller may signal. SIGSTOP cannot be caught or ignored, so
        // the tool stays at its offset for the whole run.
        if (!found || kill(pid_, SIGSTOP) != 0) {
            throw std::runtime_error("the tool of " + real + " was not caught reading");
        }
    }
    // Resumed before the stop, so no signal ever reaches a pid that may have been reused.
    ~HaltedTool() {
        kill(pid_, SIGCONT);
        api_.Stop(taskId_);
    }
    // A copy would end with a second destructor that signals the same pid and stops the same task.
    HaltedTool(const HaltedTool&) = delete;
    HaltedTool& operator=(const HaltedTool&) = delete;

    const std::string& taskId() const { return taskId_; }

private:
    // A reference, so the Md5Api must outlive this object. RunLatencyRow declares api before
    // halted, which destroys halted first and lets its destructor still call Stop.
    const Md5Api& api_;
    std::string taskId_;
    pid_t pid_ = -1;
};

}  // namespace

// The finished task and the halted one are made once, before the loop, and queried again in each
// round, while the FIFO task is started and stopped within its round. An answer of an unexpected
// kind throws, so a run that measured the wrong case gives no table.
void RunLatencyRow(const BenchContext& context) {
    const Md5Api api = context.ApiFor(context.work.NewTaskRoot("tasks-latency"));
    const std::string fifo = context.work.SharePath(context.fifo);
    const std::string finishedId =
        api.Start(context.work.SharePath(context.throughputFiles[0].name));
    StatusUntilFinished(api, finishedId);
    const HaltedTool halted(context, api);
    const Environment plain;

    std::vector<double> trueSeconds;
    std::vector<double> floorSeconds;
    // The third value is the bound: start may take twice the floor and two of the status calls 1.3
    // times. The progress row has 0 here because it is judged further down against the running
    // status instead.
    Call start{"start (a FIFO: the worker keeps running)", {}, 2.0};
    Call running{"status, running task", {}, 1.3};
    Call finished{"status, finished task", {}, 1.3};
    Call progress{"status, running task with progress", {}, 0};
    Call stop{"stop, running task", {}, 0};
    // A complete pass adds one entry to each of the seven vectors, which keeps them equally long
    // and paired by round. A new measurement has to keep to that, or its ratios would mix rounds.
    for (int round = context.Rounds(250, 40); round > 0; --round) {
        trueSeconds.push_back(Run({"/bin/true"}, plain).seconds);
        const Answer floor = api.Floor();
        if (floor.code() != 101) {
            throw std::runtime_error("the floor request answered " + floor.run.out);
        }
        floorSeconds.push_back(floor.run.seconds);
        const Answer started = api.Call("start", {"file_path=" + fifo});
        start.seconds.push_back(Succeeded(started, "start"));
        const std::string id = started.data()["taskid"].asString();
        const Answer runningAnswer = api.Status(id);
        // The default is true, so an answer without the field counts as finished and throws
        // instead of passing as a running task. The check of the finished task below defaults to
        // false for the same reason.
        if (runningAnswer.data().get("finished", true).asBool()) {
            throw std::runtime_error("the FIFO task finished: " + runningAnswer.run.out);
        }
        running.seconds.push_back(Succeeded(runningAnswer, "status"));
        const Answer progressAnswer = api.Status(halted.taskId());
        // Without progress the answer would have skipped the work this row is meant to time, and
        // the sample would look too cheap.
        if (!progressAnswer.data().isMember("progress")) {
            throw std::runtime_error("the halted task has no progress: " + progressAnswer.run.out);
        }
        progress.seconds.push_back(Succeeded(progressAnswer, "status"));
        const Answer finishedAnswer = api.Status(finishedId);
        if (!finishedAnswer.data().get("finished", false).asBool()) {
            throw std::runtime_error("the finished task is not: " + finishedAnswer.run.out);
        }
        finished.seconds.push_back(Succeeded(finishedAnswer, "status"));
        // Timed last because it ends the task that the running status needed. It also keeps the
        // FIFO tasks from piling up over the rounds.
        stop.seconds.push_back(Succeeded(api.Stop(id), "stop"));
    }

    Section section;
    section.title = "2. Request latency";
    section.notes = {
        "Each call is one whole webapi-host process (spawn to exit), requests as root switching "
        "to `nobody`. Floor: `start` without `file_path`, which loads the module, switches the "
        "identity and answers 101 (the host's own answer to an unknown method, 903, comes "
        "before the module and the switch). Calls interleaved round by round; ratios are "
        "medians of per-round ratios. The running task with progress reads a large file, its "
        "tool stopped halfway, so each `status` also checks the tool in /proc; it is compared "
        "with the running FIFO task's, whose answer has no progress."};
    section.table.header = {"call", "calls", "median (p10–p90)", "p99", "/ floor", "/ true"};
    // Both ratio columns divide round by round before taking the median, so the floor row shows 1
    // against itself.
    auto addRow = [&](const std::string& name, const std::vector<double>& seconds) {
        const Summary summary = Summarize(seconds);
        section.table.rows.push_back(
            {name, std::to_string(summary.count), FormatMedianSpread(summary),
             FormatSeconds(summary.p99),
             FormatRatio(Summarize(PairRatios(seconds, floorSeconds)).median),
             FormatRatio(Summarize(PairRatios(seconds, trueSeconds)).median)});
    };
    addRow("/bin/true", trueSeconds);
    addRow("floor (101)", floorSeconds);
    for (const Call* call : {&start, &running, &progress, &finished, &stop}) {
        addRow(call->name, call->seconds);
        if (call->bound > 0) {
            // With calls of 12, 15 and 26 ms against floors of 10, 10 and 20 ms, the ratios are
            // 1.2, 1.5 and 1.3. Their median, 1.3, just meets a bound of 1.3, since the comparison
            // includes equality.
            const double ratio = Summarize(PairRatios(call->seconds, floorSeconds)).median;
            context.report.AddTarget({call->name + ": / floor ≤ " + FormatRatio(call->bound),
                                      FormatRatio(ratio), ratio <= call->bound});
        }
    }
    const double progressRatio = Summarize(PairRatios(progress.seconds, running.seconds)).median;
    context.report.AddTarget({"status with progress: / status of the FIFO task ≤ 1.10",
                              FormatRatio(progressRatio), progressRatio <= 1.10});
    context.report.Add(std::move(section));
}

}  // namespace bench
