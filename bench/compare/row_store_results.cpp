// 10. Store of unread results: each per-task cost in a fresh store and in one whose user
// folder holds 9,999 finished tasks whose results nobody has read, within the cap.
#include "rows.h"

#include "store_fill.h"

#include <iostream>
#include <stdexcept>

namespace bench {

namespace {

constexpr int kUnreadResults = 9999;

// The grace period outlasts the run, so the results stay; the cap is the default.
const std::map<std::string, std::string> kResultsKept = {{"ZUVO_TASK_GRACE_SECONDS", "86400"}};

struct StoreFigures {
    std::string label;
    Md5Api api;
    std::vector<double> start;
    std::vector<double> status;
    std::vector<double> stop;
    std::vector<double> whole;
};

StoreFigures MakeStore(const BenchContext& context, const std::string& label,
                       const std::string& name, int results) {
    const std::string root = context.work.NewTaskRoot(name);
    AddFinishedTasks(root, kUser, results);
    Md5Api api = context.ApiFor(root, kResultsKept);
    // The first start makes the user's folder of the fresh store.
    api.Stop(api.Start(context.work.SharePath(context.throughputFiles[0].name)));
    return StoreFigures{label, std::move(api), {}, {}, {}, {}};
}

double Succeeded(const Answer& answer, const char* what) {
    if (!answer.success()) {
        throw std::runtime_error(std::string(what) + " answered " + answer.run.out);
    }
    return answer.run.seconds;
}

// Start, status and stop of a task whose worker waits on a FIFO, then a whole 1 MiB task: its
// start, its status polled back to back until it answers the digest, and its stop.
void MeasureRound(const BenchContext& context, StoreFigures& store) {
    const Answer started =
        store.api.Call("start", {"file_path=" + context.work.SharePath(context.fifo)});
    store.start.push_back(Succeeded(started, "start"));
    const std::string id = started.data()["taskid"].asString();
    store.status.push_back(Succeeded(store.api.Status(id), "status"));
    store.stop.push_back(Succeeded(store.api.Stop(id), "stop"));

    const Clock::time_point begin = Clock::now();
    const std::string whole =
        store.api.Start(context.work.SharePath(context.throughputFiles[1].name));
    StatusUntilFinished(store.api, whole);
    Succeeded(store.api.Stop(whole), "stop");
    store.whole.push_back(SecondsBetween(begin, Clock::now()));
}

}  // namespace

void RunStoreResultsRow(const BenchContext& context) {
    std::cerr << "bench_compare: filling a store with " << kUnreadResults << " unread results\n";
    StoreFigures fresh = MakeStore(context, "fresh", "tasks-results-fresh", 0);
    StoreFigures full = MakeStore(context, "results", "tasks-results-full", kUnreadResults);
    const int rounds = context.Rounds(200, 40);
    for (int round = 0; round < rounds; ++round) {
        // Alternating, so that neither store always comes right after the other.
        StoreFigures& first = round % 2 == 0 ? fresh : full;
        StoreFigures& second = round % 2 == 0 ? full : fresh;
        MeasureRound(context, first);
        MeasureRound(context, second);
    }

    Section section;
    section.title = "10. Store of unread results";
    section.notes = {
        "The same calls in a fresh store and in one whose user folder holds 9,999 finished "
        "tasks that no `status` has answered, made through the store library "
        "(`KRT::Task`) before the run: the default cap of 10,000, "
        "`ZUVO_TASK_GRACE_SECONDS=86400` so that none expires. Per round and store: `start` on "
        "a FIFO, `status` of that running task and its `stop` (each a whole webapi-host "
        "process), then a whole 1 MiB task: `start`, `status` back to back until it answers "
        "the digest, and `stop`. Stores interleaved, their order alternating; ratios are "
        "medians of per-round ratios."};
    section.table.header = {"call", "rounds", "fresh", "9,999 results", "results / fresh"};
    const std::pair<const char*, std::vector<double> StoreFigures::*> calls[] = {
        {"start", &StoreFigures::start},
        {"status, running task", &StoreFigures::status},
        {"stop, running task", &StoreFigures::stop},
        {"whole 1 MiB task (start → digest → stop)", &StoreFigures::whole}};
    for (const auto& [name, figures] : calls) {
        const std::vector<double>& empty = fresh.*figures;
        const std::vector<double>& held = full.*figures;
        const double ratio = Summarize(PairRatios(held, empty)).median;
        section.table.rows.push_back({name, std::to_string(empty.size()),
                                      FormatMedianSpread(Summarize(empty)),
                                      FormatMedianSpread(Summarize(held)), FormatRatio(ratio)});
        context.report.AddTarget(
            {std::string("store of 9,999 unread results: ") + name + ", results / fresh ≤ 1.05",
             FormatRatio(ratio), ratio <= 1.05});
    }
    context.report.Add(std::move(section));
}

}  // namespace bench
