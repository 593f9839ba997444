// 9. Store age: each per-task cost in a fresh store and in one whose folder has seen
// 100,000 tasks created and removed.
#include "rows.h"

#include "store_fill.h"
#include "store_watch.h"

#include <iostream>
#include <stdexcept>

namespace bench {

namespace {

constexpr int kAgedTasks = 100000;

struct StoreFigures {
    std::string label;
    std::string folder;
    Md5Api api;
    std::vector<double> start;
    std::vector<double> status;
    std::vector<double> stop;
    std::vector<double> reaction;
};

StoreFigures MakeStore(const BenchContext& context, const std::string& label,
                       const std::string& name, int agedTasks) {
    const std::string root = context.work.NewTaskRoot(name);
    AgeStore(root, kUser, agedTasks);
    Md5Api api = context.ApiFor(root);
    // The first start makes the user's folder of the fresh store.
    api.Stop(api.Start(context.work.SharePath(context.throughputFiles[0].name)));
    return StoreFigures{label, ShareTree::TaskFolder(root, kUser), std::move(api), {}, {}, {}, {}};
}

double Succeeded(const Answer& answer, const char* what) {
    if (!answer.success()) {
        throw std::runtime_error(std::string(what) + " answered " + answer.run.out);
    }
    return answer.run.seconds;
}

// Start, status and stop of a task whose worker waits on a FIFO, then the reaction of a
// worker on a 1-byte file.
void MeasureRound(const BenchContext& context, StoreFigures& store, RecordWatch& watch) {
    const Answer started =
        store.api.Call("start", {"file_path=" + context.work.SharePath(context.fifo)});
    store.start.push_back(Succeeded(started, "start"));
    const std::string id = started.data()["taskid"].asString();
    store.status.push_back(Succeeded(store.api.Status(id), "status"));
    store.stop.push_back(Succeeded(store.api.Stop(id), "stop"));

    Launch launch = store.api.Spawn(
        "start", {"file_path=" + context.work.SharePath(context.throughputFiles[0].name)});
    const std::string quick = ParseEnvelope(launch.ReadLine())["data"].get("taskid", "").asString();
    if (quick.empty()) {
        throw std::runtime_error("start failed: " + launch.Finish().out);
    }
    store.reaction.push_back(
        SecondsBetween(launch.lineTime(), watch.WaitFinished(store.folder, quick, 60)));
    launch.Finish();
    store.api.Stop(quick);
}

}  // namespace

void RunStoreAgeRow(const BenchContext& context) {
    std::cerr << "bench_compare: ageing a store by " << kAgedTasks << " tasks\n";
    StoreFigures fresh = MakeStore(context, "fresh", "tasks-age-fresh", 0);
    StoreFigures aged = MakeStore(context, "aged", "tasks-age-aged", kAgedTasks);
    RecordWatch watch;
    const int rounds = context.Rounds(200, 40);
    for (int round = 0; round < rounds; ++round) {
        // Alternating, so that neither store always comes right after the other.
        StoreFigures& first = round % 2 == 0 ? fresh : aged;
        StoreFigures& second = round % 2 == 0 ? aged : fresh;
        MeasureRound(context, first, watch);
        MeasureRound(context, second, watch);
    }

    Section section;
    section.title = "9. Store age";
    section.notes = {
        "The same calls in a fresh store and in one whose user folder has seen " +
        std::to_string(kAgedTasks) +
        " tasks created, given their data, finished and removed through the store library "
        "(`KRT::Task`) before the run (it is empty again, but has held every name those tasks "
        "made). Per round and store: `start` on a FIFO (its worker waits for its data, then "
        "for a writer), `status` of that running task, its `stop` (each a whole webapi-host "
        "process), then the worker reaction on a 1-byte file: from the `start` answer line to "
        "the record marked finished, seen by a watch on the record's lock file alone. Stores "
        "interleaved, their order alternating; ratios are medians of per-round ratios."};
    section.table.header = {"call", "rounds", "fresh", "aged", "aged / fresh"};
    const std::pair<const char*, std::vector<double> StoreFigures::*> calls[] = {
        {"start", &StoreFigures::start},
        {"status, running task", &StoreFigures::status},
        {"stop, running task", &StoreFigures::stop},
        {"worker reaction (start answer → finished)", &StoreFigures::reaction}};
    for (const auto& [name, figures] : calls) {
        const std::vector<double>& young = fresh.*figures;
        const std::vector<double>& old = aged.*figures;
        const double ratio = Summarize(PairRatios(old, young)).median;
        section.table.rows.push_back({name, std::to_string(young.size()),
                                      FormatMedianSpread(Summarize(young)),
                                      FormatMedianSpread(Summarize(old)), FormatRatio(ratio)});
        context.report.AddTarget({std::string("store age: ") + name + ", aged / fresh ≤ 1.03",
                                  FormatRatio(ratio), ratio <= 1.03});
    }
    context.report.Add(std::move(section));
}

}  // namespace bench
