// 7. Peak resident memory (and CPU time) of the host process per request and
// of the worker, each read at its own exit.
#include "rows.h"

#include "exit_probe.h"
#include "store_watch.h"

#include <cstdio>
#include <stdexcept>

namespace bench {

namespace {

// Add appends to both vectors at once, so they stay the same length and the size of kib can serve
// as the number of calls in the table.
struct Figures {
    std::string name;
    std::vector<double> kib;
    std::vector<double> cpu;
    void Add(const ExitFigures& figures) {
        kib.push_back(static_cast<double>(figures.highWaterKiB));
        cpu.push_back(figures.cpuSeconds);
    }
    double PeakMiB() const { return Summarize(kib).max / 1024.0; }
};

// Runs one request under the exit probe and returns its figures. The answer text is copied out
// just for a caller that passes a pointer, as the start below does to learn its task id.
ExitFigures Probe(const Md5Api& api, const std::string& method,
                  const std::vector<std::string>& params, std::string* out = nullptr) {
    const ProbedRun run = RunProbed(api.Args(method, params), api.env());
    if (out != nullptr) {
        *out = run.result.out;
    }
    return run.figures;
}

}  // namespace

// Each round probes the three host requests, the worker and a plain openssl in turn. The finished
// task is prepared beforehand, so the status request meets the same state in every round.
void RunMemoryRow(const BenchContext& context) {
    const std::string root = context.work.NewTaskRoot("tasks-memory");
    const Md5Api api = context.ApiFor(root);
    const std::string finishedId =
        api.Start(context.work.SharePath(context.throughputFiles[0].name));
    StatusUntilFinished(api, finishedId);
    // Long enough (about 0.1 s) that the worker is still running when it is attached to.
    const SizedFile& file = context.throughputFiles[3];  // 64 MiB
    // Opened after the first start has run, because that start is what makes the user's folder.
    const StoreWatch store(ShareTree::TaskFolder(root, kUser));

    Figures floor{"webapi-host, floor (101)", {}, {}};
    Figures start{"webapi-host, start", {}, {}};
    Figures status{"webapi-host, status (finished task)", {}, {}};
    Figures worker{"worker (" + file.label + " file)", {}, {}};
    Figures openssl{"openssl md5 by hand (" + file.label + ")", {}, {}};
    for (int round = context.Rounds(20, 5); round > 0; --round) {
        floor.Add(Probe(api, "start", {}));
        std::string answer;
        start.Add(Probe(api, "start", {"file_path=" + context.work.SharePath(file.name)}, &answer));
        const std::string id = ParseEnvelope(answer)["data"].get("taskid", "").asString();
        // This has to follow the start closely, since the worker is already running and may exit
        // before it is attached to. A round that yields no figures adds nothing to the worker's
        // row, whose count of calls can therefore be lower than the others'.
        if (std::optional<ExitFigures> figures = ProbeUntilExit(store.WorkerPid(id))) {
            worker.Add(*figures);
        }
        status.Add(Probe(api, "status", {"taskid=" + finishedId}));
        // Comes after the worker's probe has returned, so the stop cannot cut short the process
        // being measured.
        api.Stop(id);
        openssl.Add(
            RunProbed({"/usr/bin/openssl", "md5", context.work.RealPath(file.name)}, Environment())
                .figures);
    }

    Section section;
    section.title = "7. Peak resident memory";
    section.notes = {
        "Each process's own `VmHWM` (`/proc/PID/status`) and CPU time, read "
        "at its exit through a ptrace exit stop: wait4's `ru_maxrss` would count the pages of "
        "the spawning process before the exec, and the worker's would be its openssl's. The "
        "worker is attached (PTRACE_SEIZE) right after the `start` answer. CPU time from "
        "`/proc/PID/schedstat`, without that of children (the host's intermediate child, the "
        "worker's openssl)."};
    section.table.header = {"process", "calls", "peak RSS (largest)", "peak RSS (median)",
                            "own CPU time (median)"};
    for (const Figures* figures : {&floor, &start, &status, &worker, &openssl}) {
        // The casts drop any fraction, so a median of 4096.5 KiB is shown as 4096 KiB.
        section.table.rows.push_back({figures->name, std::to_string(figures->kib.size()),
                                      FormatKiB(static_cast<long>(Summarize(figures->kib).max)),
                                      FormatKiB(static_cast<long>(Summarize(figures->kib).median)),
                                      FormatSeconds(Summarize(figures->cpu).median)});
    }
    context.report.Add(std::move(section));
    // Compares largest values, not medians: with start at 14.50 MiB, status at 15.00 and the floor
    // at 13.25, over is 1.75 and the target of 2 is met. A negative result is possible and also
    // meets it.
    const double over = std::max(start.PeakMiB(), status.PeakMiB()) - floor.PeakMiB();
    char figure[64];
    // The plus flag prints the sign in both directions, as in "+1.75 MiB (15.00 against 13.25)".
    // The size argument cuts a longer text at the end of the buffer.
    std::snprintf(figure, sizeof figure, "%+.2f MiB (%.2f against %.2f)", over,
                  std::max(start.PeakMiB(), status.PeakMiB()), floor.PeakMiB());
    context.report.AddTarget(
        {"host peak memory (start, status) ≤ floor + 2 MiB", figure, over <= 2});
}

}  // namespace bench
