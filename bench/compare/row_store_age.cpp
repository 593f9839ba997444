// 9. Store age: each per-task cost in a fresh store and in one whose folder has seen
// 100,000 tasks created and removed.
#include "rows.h"

#include "store_fill.h"
#include "store_pair.h"
#include "store_watch.h"

#include <iostream>
#include <stdexcept>

namespace bench {

namespace {

// Sets both the number of tasks made and the number named in the notes.
constexpr int kAgedTasks = 100000;

// The reaction of a worker on a 1-byte file: from the start's answer line to its record marked
// finished.
void MeasureReaction(const BenchContext& context, StoreCalls& store, RecordWatch& watch) {
    Launch launch = store.api.Spawn(
        "start", {"file_path=" + context.work.SharePath(context.throughputFiles[0].name)});
    const std::string quick = ParseEnvelope(launch.ReadLine())["data"].get("taskid", "").asString();
    if (quick.empty()) {
        throw std::runtime_error("start failed: " + launch.Finish().out);
    }
    // The sample is complete before Finish is called, so the host's exit is not part of it.
    store.last.push_back(
        SecondsBetween(launch.lineTime(), watch.WaitFinished(store.folder, quick, 60)));
    launch.Finish();
    // Not timed. It removes the task, so the fresh store does not fill up as the rounds go on.
    store.api.Stop(quick);
}

}  // namespace

// Both stores are built by the same helper and measured by the same lambda, so what sets them
// apart is the ageing done in the second one's callback.
void RunStoreAgeRow(const BenchContext& context) {
    std::cerr << "bench_compare: ageing a store by " << kAgedTasks << " tasks\n";
    // The empty callback leaves this store as it was created.
    StoreCalls fresh = MakeStoreCalls(context, "tasks-age-fresh", {}, [](const std::string&) {});
    StoreCalls aged = MakeStoreCalls(context, "tasks-age-aged", {}, [](const std::string& root) {
        AgeStore(root, kUser, kAgedTasks);
    });
    // Shared by both stores: each wait names the folder and the task, so the watch is tied to
    // neither store.
    RecordWatch watch;
    // The lambda runs on one store at a time and must make the same calls in the same order for
    // both, or their samples would not correspond.
    MeasureAlternating(context.Rounds(200, 40), fresh, aged, [&](StoreCalls& store) {
        MeasureRunningTask(context, store);
        MeasureReaction(context, store, watch);
    });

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
    AddStoreTable(context, std::move(section), fresh, aged,
                  {"aged", "worker reaction (start answer → finished)", "store age", 1.03});
}

}  // namespace bench
