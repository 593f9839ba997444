// 10. Store of unread results: each per-task cost in a fresh store and in one whose user
// folder holds 9,999 finished tasks whose results nobody has read, within the cap.
#include "rows.h"

#include "store_fill.h"
#include "store_pair.h"

#include <iostream>
#include <stdexcept>

namespace bench {

namespace {

constexpr int kUnreadResults = 9999;

// The grace period outlasts the run, so the results stay; the cap is the default.
const std::map<std::string, std::string> kResultsKept = {{"ZUVO_TASK_GRACE_SECONDS", "86400"}};

// A whole 1 MiB task: its start, its status polled back to back until it answers the digest,
// and its stop.
void MeasureWholeTask(const BenchContext& context, StoreCalls& store) {
    const Clock::time_point begin = Clock::now();
    const std::string whole =
        store.api.Start(context.work.SharePath(context.throughputFiles[1].name));
    StatusUntilFinished(store.api, whole);
    Succeeded(store.api.Stop(whole), "stop");
    store.last.push_back(SecondsBetween(begin, Clock::now()));
}

}  // namespace

void RunStoreResultsRow(const BenchContext& context) {
    std::cerr << "bench_compare: filling a store with " << kUnreadResults << " unread results\n";
    StoreCalls fresh =
        MakeStoreCalls(context, "tasks-results-fresh", kResultsKept, [](const std::string&) {});
    StoreCalls full = MakeStoreCalls(
        context, "tasks-results-full", kResultsKept,
        [](const std::string& root) { AddFinishedTasks(root, kUser, kUnreadResults); });
    MeasureAlternating(context.Rounds(200, 40), fresh, full, [&](StoreCalls& store) {
        MeasureRunningTask(context, store);
        MeasureWholeTask(context, store);
    });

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
    AddStoreTable(context, std::move(section), fresh, full,
                  {"9,999 results", "whole 1 MiB task (start → digest → stop)",
                   "store of 9,999 unread results", 1.05});
}

}  // namespace bench
