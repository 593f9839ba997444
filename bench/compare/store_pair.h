// Rows 9 and 10: the per-task calls of a fresh store and of another, interleaved round by
// round, and the table of their ratios.
#pragma once

#include "rows.h"

#include <functional>
#include <string>
#include <vector>

namespace bench {

// One store's figures, seconds per round: start, status and stop of a running task, then the
// row's own last measure.
struct StoreCalls {
    Md5Api api;
    std::string folder;  // the user's folder of the store
    std::vector<double> start;
    std::vector<double> status;
    std::vector<double> stop;
    std::vector<double> last;
};

// A store of its own root, filled by `fill` before its first start makes the user's folder.
StoreCalls MakeStoreCalls(const BenchContext& context, const std::string& name,
                          const std::map<std::string, std::string>& settings,
                          const std::function<void(const std::string& root)>& fill);

// Start, status and stop of a task whose worker waits on a FIFO.
void MeasureRunningTask(const BenchContext& context, StoreCalls& store);

// `rounds` rounds of `measure` on both stores, their order alternating so that neither always
// comes right after the other.
void MeasureAlternating(int rounds, StoreCalls& fresh, StoreCalls& other,
                        const std::function<void(StoreCalls&)>& measure);

struct StoreTable {
    std::string otherColumn;   // the other store's column: "aged"
    std::string lastCall;      // what `last` measures
    std::string targetPrefix;  // "store age"
    double bound;              // of other / fresh
};

// Each call's medians in both stores and their ratio, with a target for each.
void AddStoreTable(const BenchContext& context, Section section, const StoreCalls& fresh,
                   const StoreCalls& other, const StoreTable& table);

}  // namespace bench
