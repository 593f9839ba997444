/*
 * Times the same calls against two task stores and reports one store relative to the other.
 * MakeStoreCalls sets up a store, MeasureAlternating runs a measure such as MeasureRunningTask on
 * both, and AddStoreTable turns the collected samples into table rows and targets. The samples
 * travel between these steps in the vectors of StoreCalls.
 */
#include "store_pair.h"

#include "sample_stats.h"

#include <cstdio>

namespace bench {

StoreCalls MakeStoreCalls(const BenchContext& context, const std::string& name,
                          const std::map<std::string, std::string>& settings,
                          const std::function<void(const std::string& root)>& fill) {
    const std::string root = context.work.NewTaskRoot(name);
    fill(root);
    Md5Api api = context.ApiFor(root, settings);
    // The first start makes the user's folder of a fresh store.
    api.Stop(api.Start(context.work.SharePath(context.throughputFiles[0].name)));
    // The sample vectors start empty, so the start above, which also makes the folder, counts in
    // no figure.
    return StoreCalls{std::move(api), ShareTree::TaskFolder(root, kUser), {}, {}, {}, {}};
}

void MeasureRunningTask(const BenchContext& context, StoreCalls& store) {
    const Answer started =
        store.api.Call("start", {"file_path=" + context.work.SharePath(context.fifo)});
    store.start.push_back(Succeeded(started, "start"));
    // Status and stop go to the task just started, and stop comes last so that status still meets
    // a running one.
    const std::string id = started.data()["taskid"].asString();
    store.status.push_back(Succeeded(store.api.Status(id), "status"));
    store.stop.push_back(Succeeded(store.api.Stop(id), "stop"));
}

void MeasureAlternating(int rounds, StoreCalls& fresh, StoreCalls& other,
                        const std::function<void(StoreCalls&)>& measure) {
    for (int round = 0; round < rounds; ++round) {
        // Round 0 runs fresh, other and round 1 other, fresh; an even number of rounds lets each
        // store go first equally often.
        measure(round % 2 == 0 ? fresh : other);
        measure(round % 2 == 0 ? other : fresh);
    }
}

void AddStoreTable(const BenchContext& context, Section section, const StoreCalls& fresh,
                   const StoreCalls& other, const StoreTable& table) {
    char bound[16];
    std::snprintf(bound, sizeof bound, "%.2f", table.bound);
    section.table.header = {"call", "rounds", "fresh", table.otherColumn,
                            table.otherColumn + " / fresh"};
    const std::pair<std::string, std::vector<double> StoreCalls::*> calls[] = {
        {"start", &StoreCalls::start},
        {"status, running task", &StoreCalls::status},
        {"stop, running task", &StoreCalls::stop},
        {table.lastCall, &StoreCalls::last}};
    for (const auto& [name, figures] : calls) {
        const std::vector<double>& inFresh = fresh.*figures;
        const std::vector<double>& inOther = other.*figures;
        // The median is taken over PairRatios, so it need not equal the quotient of the two
        // medians printed in the row.
        const double ratio = Summarize(PairRatios(inOther, inFresh)).median;
        section.table.rows.push_back({name, std::to_string(inFresh.size()),
                                      FormatMedianSpread(Summarize(inFresh)),
                                      FormatMedianSpread(Summarize(inOther)), FormatRatio(ratio)});
        // The unrounded values decide: a ratio of 1.104 misses a bound of 1.1.
        context.report.AddTarget(
            {table.targetPrefix + ": " + name + ", " + table.otherColumn + " / fresh ≤ " + bound,
             FormatRatio(ratio), ratio <= table.bound});
    }
    context.report.Add(std::move(section));
}

}  // namespace bench
