// 8. What a request process costs: fork+exec of webapi-host answering 101 at once against
// fork+exec of a minimal C++ program on the same shared jsoncpp and C++ runtime that prints a
// JSON answer, and against /bin/true, timed by a small C harness that does nothing else between
// runs.
#include "rows.h"

#include "exit_probe.h"

#include <sstream>
#include <stdexcept>

namespace bench {

namespace {

// Used for both the target's wording and its comparison, so the two cannot drift apart.
constexpr double kBound = 1.2;

// The fields stand in the order in which the harness prints them. A ratio is the floor divided by
// the named program, so a larger value means a dearer request.
struct HarnessFigures {
    double floorSeconds = 0;
    double minimalSeconds = 0;
    double minimalRatio = 0;
    double trueSeconds = 0;
    double trueRatio = 0;
};

// The command line is the harness, the number of rounds, then three commands separated by "--":
// the floor request, the minimal program and /bin/true. Their order decides which printed figure
// belongs to which program, so it must match the reads below.
HarnessFigures RunHarness(const Md5Api& api, int rounds) {
    std::vector<std::string> argv = {PROCESS_RATIO_BINARY, std::to_string(rounds)};
    const std::vector<std::string> floor = api.Args("start", {});
    argv.insert(argv.end(), floor.begin(), floor.end());
    argv.insert(argv.end(), {"--", MINIMAL_JSON_ANSWER_BINARY, "--", "/bin/true"});
    const ProcessRun run = Run(argv, api.env());
    HarnessFigures figures;
    std::istringstream line(run.out);
    // The chained reads fail as a whole if a number is missing or malformed, so a partial line
    // throws instead of leaving zeros in the figures. The ratios are read, not computed from the
    // two times: floors of 2, 3 and 4 ms against 1, 3 and 2 ms have a median ratio of 2, while
    // their medians divide to 1.5.
    if (!run.ok() || !(line >> figures.floorSeconds >> figures.minimalSeconds >>
                       figures.minimalRatio >> figures.trueSeconds >> figures.trueRatio)) {
        throw std::runtime_error("process_ratio failed: " + run.out);
    }
    return figures;
}

// The ratio comes as finished text so that the floor's own row can leave that cell empty.
std::vector<std::string> ProcessLine(const std::string& name, double seconds,
                                     const std::string& ratio, const ExitFigures& figures) {
    return {name,
            FormatSeconds(seconds),
            ratio,
            std::to_string(figures.mappedFiles),
            std::to_string(figures.minorFaults),
            FormatKiB(figures.highWaterKiB)};
}

}  // namespace

// The floor is checked once through the API before the harness runs, because the harness sends the
// programs' output to /dev/null and reports times and ratios, not answer codes.
void RunProcessCostRow(const BenchContext& context) {
    const Md5Api api = context.ApiFor(context.work.NewTaskRoot("tasks-process-cost"));
    const Answer floor = api.Floor();
    if (floor.code() != 101) {
        throw std::runtime_error("the floor request answered " + floor.run.out);
    }
    const int rounds = context.Rounds(1000, 200);
    const HarnessFigures figures = RunHarness(api, rounds);
    // Each program is probed in a single run apart from the timed rounds, so the cost of tracing
    // does not enter the times. All three get the same environment as the harness.
    const ExitFigures floorProbe = RunProbed(api.Args("start", {}), api.env()).figures;
    const ExitFigures minimalProbe = RunProbed({MINIMAL_JSON_ANSWER_BINARY}, api.env()).figures;
    const ExitFigures trueProbe = RunProbed({"/bin/true"}, api.env()).figures;

    Section section;
    section.title = "8. Request process cost";
    section.notes = {
        "`bench/process_ratio` (C) forks and execs in turn the floor request (`start` without "
        "`file_path`: the module loaded, the identity switched to `nobody`, code 101), "
        "`bench/process_ratio/minimal_json_answer` (built as the host is, on the same shared "
        "jsoncpp and C++ runtime: it builds the 101 envelope as a `Json::Value` and prints it "
        "on one line) and `/bin/true`, " +
            std::to_string(rounds) +
            " rounds after five unrecorded ones, standard streams on /dev/null; a ratio is the "
            "median of the per-round ratios of the floor to that program.",
        "Files mapped, minor page faults and peak memory (`VmHWM`): each program's own, read "
        "from /proc at its exit."};
    section.table.header = {"process",      "median",       "floor / it",
                            "files mapped", "minor faults", "peak RSS"};
    section.table.rows = {
        ProcessLine("floor request (101)", figures.floorSeconds, "", floorProbe),
        ProcessLine("minimal C++ JSON answer", figures.minimalSeconds,
                    FormatRatio(figures.minimalRatio), minimalProbe),
        ProcessLine("/bin/true", figures.trueSeconds, FormatRatio(figures.trueRatio), trueProbe)};
    context.report.Add(std::move(section));
    // The ratio to the minimal program alone decides the target: 1.18 would meet 1.2 and 1.25
    // would not. The /bin/true ratio is shown for comparison.
    context.report.AddTarget(
        {"request answering 101 / minimal C++ program ≤ " + FormatRatio(kBound),
         FormatRatio(figures.minimalRatio) + " (/bin/true: " + FormatRatio(figures.trueRatio) + ")",
         figures.minimalRatio <= kBound});
}

}  // namespace bench
