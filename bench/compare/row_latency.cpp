// 2. Request latency: whole webapi-host processes for start, status (running
// and finished task) and stop, against the 101 floor and against /bin/true.
#include "rows.h"

#include <stdexcept>

namespace bench {

namespace {

double Succeeded(const Answer& answer, const char* what) {
    if (!answer.success()) {
        throw std::runtime_error(std::string(what) + " answered " + answer.run.out);
    }
    return answer.run.seconds;
}

struct Call {
    std::string name;
    std::vector<double> seconds;
    double bound;  // of the ratio to the floor; 0 when there is none
};

}  // namespace

void RunLatencyRow(const BenchContext& context) {
    const Md5Api api = context.ApiFor(context.work.NewTaskRoot("tasks-latency"));
    const std::string fifo = context.work.SharePath(context.fifo);
    const std::string finishedId =
        api.Start(context.work.SharePath(context.throughputFiles[0].name));
    StatusUntilFinished(api, finishedId);
    const Environment plain;

    std::vector<double> trueSeconds;
    std::vector<double> floorSeconds;
    Call start{"start (a FIFO: the worker keeps running)", {}, 2.0};
    Call running{"status, running task", {}, 1.3};
    Call finished{"status, finished task", {}, 1.3};
    Call stop{"stop, running task", {}, 0};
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
        if (runningAnswer.data().get("finished", true).asBool()) {
            throw std::runtime_error("the FIFO task finished: " + runningAnswer.run.out);
        }
        running.seconds.push_back(Succeeded(runningAnswer, "status"));
        const Answer finishedAnswer = api.Status(finishedId);
        if (!finishedAnswer.data().get("finished", false).asBool()) {
            throw std::runtime_error("the finished task is not: " + finishedAnswer.run.out);
        }
        finished.seconds.push_back(Succeeded(finishedAnswer, "status"));
        stop.seconds.push_back(Succeeded(api.Stop(id), "stop"));
    }

    Section section;
    section.title = "2. Request latency";
    section.notes = {
        "Each call is one whole webapi-host process (spawn to exit), requests as root switching "
        "to `nobody`. Floor: `start` without `file_path`, which loads the module, switches the "
        "identity and answers 101 (the host's own answer to an unknown method, 903, comes "
        "before the module and the switch). Calls interleaved round by round; ratios are "
        "medians of per-round ratios."};
    section.table.header = {"call", "calls", "median (p10–p90)", "p99", "/ floor", "/ true"};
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
    for (const Call* call : {&start, &running, &finished, &stop}) {
        addRow(call->name, call->seconds);
        if (call->bound > 0) {
            const double ratio = Summarize(PairRatios(call->seconds, floorSeconds)).median;
            context.report.AddTarget({call->name + ": / floor ≤ " + FormatRatio(call->bound),
                                      FormatRatio(ratio), ratio <= call->bound});
        }
    }
    context.report.Add(std::move(section));
}

}  // namespace bench
