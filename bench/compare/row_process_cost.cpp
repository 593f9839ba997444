// 8. What a request process costs: fork+exec of webapi-host answering 101 at once against
// fork+exec of /bin/true, timed by a small C harness that does nothing else between runs.
#include "rows.h"

#include "exit_probe.h"

#include <sstream>
#include <stdexcept>

namespace bench {

namespace {

constexpr double kBound = 2.2;

struct HarnessFigures {
    double floorSeconds = 0;
    double trueSeconds = 0;
    double ratio = 0;
};

HarnessFigures RunHarness(const Md5Api& api, int rounds) {
    std::vector<std::string> argv = {PROCESS_RATIO_BINARY, std::to_string(rounds)};
    const std::vector<std::string> floor = api.Args("start", {});
    argv.insert(argv.end(), floor.begin(), floor.end());
    argv.insert(argv.end(), {"--", "/bin/true"});
    const ProcessRun run = Run(argv, api.env());
    HarnessFigures figures;
    std::istringstream line(run.out);
    if (!run.ok() || !(line >> figures.floorSeconds >> figures.trueSeconds >> figures.ratio)) {
        throw std::runtime_error("process_ratio failed: " + run.out);
    }
    return figures;
}

}  // namespace

void RunProcessCostRow(const BenchContext& context) {
    const Md5Api api = context.ApiFor(context.work.NewTaskRoot("tasks-process-cost"));
    const Answer floor = api.Floor();
    if (floor.code() != 101) {
        throw std::runtime_error("the floor request answered " + floor.run.out);
    }
    const int rounds = context.Rounds(1000, 200);
    const HarnessFigures figures = RunHarness(api, rounds);
    const ProbedRun probed = RunProbed(api.Args("start", {}), api.env());

    Section section;
    section.title = "8. Request process cost";
    section.notes = {
        "`bench/process_ratio` (C) forks and execs the floor request (`start` without "
        "`file_path`: the module loaded, the identity switched to `nobody`, code 101) and "
        "`/bin/true` in turn, " +
        std::to_string(rounds) +
        " pairs after five unrecorded ones, standard streams on /dev/null; the ratio is the "
        "median of the per-pair ratios. Peak memory: the floor request's own `VmHWM` at its exit."};
    section.table.header = {"pairs", "floor (101), median", "/bin/true, median", "floor / true",
                            "floor peak RSS"};
    section.table.rows.push_back({std::to_string(rounds), FormatSeconds(figures.floorSeconds),
                                  FormatSeconds(figures.trueSeconds), FormatRatio(figures.ratio),
                                  FormatKiB(probed.figures.highWaterKiB)});
    context.report.Add(std::move(section));
    context.report.AddTarget({"request answering 101: / true ≤ " + FormatRatio(kBound),
                              FormatRatio(figures.ratio), figures.ratio <= kBound});
}

}  // namespace bench
