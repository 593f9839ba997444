// 1. Digest throughput: a page-cached file through the module (start, then
// status polled back to back until finished) against openssl and md5sum by hand.
#include "rows.h"

#include "front_api.h"
#include "reference_md5.h"
#include "store_watch.h"

#include <fstream>
#include <stdexcept>

namespace bench {

namespace {

struct SizeFigures {
    // Points into context.throughputFiles and owns nothing, so the context must outlive the
    // figures.
    const SizedFile* file;
    // Each round appends one sample to this and to the other lists in use, so equal indexes belong
    // to the same round and the lists can be paired.
    std::vector<double> module;
    std::vector<double> watched;
    std::vector<double> front;  // only for the size measured through the front
    std::vector<double> openssl;
    std::vector<double> md5sum;
};

// The clock stops as soon as the finished answer is in; comparing the digest and stopping the task
// stay outside the measured time. A wrong digest throws, so its time is not returned.
double ModuleSeconds(const Md5Api& api, const std::string& sharePath, const std::string& expected) {
    const Clock::time_point begin = Clock::now();
    const std::string id = api.Start(sharePath);
    const Json::Value data = StatusUntilFinished(api, id);
    const double seconds = SecondsBetween(begin, Clock::now());
    if (data.get("md5", "").asString() != expected) {
        throw std::runtime_error("module digest of " + sharePath + " is wrong");
    }
    api.Stop(id);
    return seconds;
}

// The same requests through the SCGI front.
double FrontSeconds(const FrontApi& front, const std::string& sharePath,
                    const std::string& expected) {
    const Clock::time_point begin = Clock::now();
    const std::string id = front.Start(sharePath);
    const Json::Value data = front.StatusUntilFinished(id);
    const double seconds = SecondsBetween(begin, Clock::now());
    if (data.get("md5", "").asString() != expected) {
        throw std::runtime_error("digest of " + sharePath + " through the front is wrong");
    }
    front.Stop(id);
    return seconds;
}

// The same without the polling: from spawning "start" to the record marked finished.
double WatchedSeconds(const Md5Api& api, StoreWatch& watch, const std::string& sharePath,
                      const std::string& expected) {
    const Clock::time_point begin = Clock::now();
    // The id is taken from the first line that the process prints, without waiting for its exit,
    // so the wait on the store can begin while "start" may still be running.
    Launch start = api.Spawn("start", {"file_path=" + sharePath});
    const std::string id = ParseEnvelope(start.ReadLine())["data"].get("taskid", "").asString();
    // An answer without a task id reads as an empty string; Finish then collects the output for
    // the message.
    if (id.empty()) {
        throw std::runtime_error("start failed: " + start.Finish().out);
    }
    // The end is the time point that the watch returns, not the moment this line is reached, and
    // neither the Finish nor the status request below is counted.
    const double seconds = SecondsBetween(begin, watch.WaitFinished({id}, 600));
    start.Finish();
    if (api.Status(id).data().get("md5", "").asString() != expected) {
        throw std::runtime_error("module digest of " + sharePath + " is wrong");
    }
    api.Stop(id);
    return seconds;
}

// The time is the one that Run took for the process, so picking the digest out of the output with
// `digestOf` adds nothing to it. A failed run and a wrong digest both throw.
double ToolSeconds(const std::vector<std::string>& argv, const std::string& expected,
                   std::string (*digestOf)(const std::string&)) {
    const Environment env;
    const ProcessRun run = Run(argv, env);
    if (!run.ok() || digestOf(run.out) != expected) {
        throw std::runtime_error(argv[0] + " gave a wrong digest: " + run.out);
    }
    return run.seconds;
}

// Larger files get fewer rounds. The bounds are tested from the largest down, so the first match
// decides: 16 MiB is below the first two and takes 30 rounds, or 10 in a quick run.
int RoundsFor(const BenchContext& context, std::uint64_t bytes) {
    if (bytes >= (1ULL << 30)) {
        return context.Rounds(5, 2);
    }
    if (bytes >= (64ULL << 20)) {
        return context.Rounds(15, 4);
    }
    if (bytes >= (16ULL << 20)) {
        return context.Rounds(30, 10);
    }
    return context.Rounds(40, 10);
}

void WritePlotData(const BenchContext& context, const std::vector<SizeFigures>& figures) {
    std::ofstream out(context.outDir + "/throughput.dat");
    out << "# bytes module_MiB_per_s openssl_MiB_per_s md5sum_MiB_per_s\n";
    for (const SizeFigures& size : figures) {
        const double mib = static_cast<double>(size.file->bytes) / (1 << 20);
        out << size.file->bytes << " " << mib / Summarize(size.module).median << " "
            << mib / Summarize(size.openssl).median << " " << mib / Summarize(size.md5sum).median
            << "\n";
    }
}

// The size whose target the front is measured against too.
constexpr std::uint64_t kFrontBytes = 16ULL << 20;

// No samples means that this size was not sent through the front; a summary of an empty list would
// give NaN figures instead of a dash.
std::string FrontCell(const std::vector<double>& seconds) {
    return seconds.empty() ? "—" : FormatMedianSpread(Summarize(seconds));
}

}  // namespace

void RunThroughputRow(const BenchContext& context) {
    const std::string root = context.work.NewTaskRoot("tasks-throughput");
    const Md5Api api = context.ApiFor(root);
    // One front serves all sizes and lives until the function returns, so its start is not part of
    // any sample.
    const FrontApi front(context.work, api, "front-throughput", kUser);
    std::vector<SizeFigures> figures;
    for (const SizedFile& file : context.throughputFiles) {
        const std::string real = context.work.RealPath(file.name);
        const std::vector<std::string> openssl = {"/usr/bin/openssl", "md5", real};
        const std::vector<std::string> md5sum = {"/usr/bin/md5sum", real};
        const std::string sharePath = context.work.SharePath(file.name);
        const std::string expected = testkit::ReferenceMd5(real);
        // The match is exact: a file of any other size, even a larger one, is not sent through the
        // front.
        const bool viaFront = file.bytes == kFrontBytes;
        // A first run whose time is thrown away, so that one-time costs of the fresh store root do
        // not land in the first sample. Its digest is checked all the same.
        ModuleSeconds(api, sharePath, expected);
        if (viaFront) {
            FrontSeconds(front, sharePath, expected);
        }
        // Created after the run above, because inotify can only watch a path that already exists
        // and the root is new until a first task has gone through it.
        StoreWatch watch(ShareTree::TaskFolder(root, kUser));
        SizeFigures size{&file, {}, {}, {}, {}, {}};
        // The sides take turns within a round, so a slow spell of the machine tends to touch all
        // of them and largely cancels out in the per-round ratios.
        for (int round = RoundsFor(context, file.bytes); round > 0; --round) {
            size.module.push_back(ModuleSeconds(api, sharePath, expected));
            size.watched.push_back(WatchedSeconds(api, watch, sharePath, expected));
            if (viaFront) {
                size.front.push_back(FrontSeconds(front, sharePath, expected));
            }
            size.openssl.push_back(ToolSeconds(openssl, expected, DigestOfOpenssl));
            size.md5sum.push_back(ToolSeconds(md5sum, expected, DigestOfMd5sum));
        }
        figures.push_back(std::move(size));
    }

    Section section;
    section.title = "1. Digest throughput";
    section.notes = {
        "Page-cached files. Module: from spawning `start` to the `status` answer that is "
        "finished, `status` polled back to back (one webapi-host process after the other). "
        "Module, watched: from spawning `start` to the record marked finished, seen in the "
        "store with inotify, so without the polling. Module via front (16 MiB only): the "
        "same `start` and `status` polled back to back, each sent over SCGI on a connection of "
        "its own to one `webapi-host --scgi` front started once (as lighttpd sends them), as "
        "root with the same settings and user switch. By hand: `/usr/bin/openssl md5 FILE` and "
        "`md5sum FILE`, spawn to exit. Sides interleaved round by round; median (p10–p90); "
        "ratios are medians of per-round ratios; every digest checked."};
    section.table.header = {
        "file",         "rounds", "module",         "module, watched", "module via front",
        "openssl md5",  "md5sum", "module/openssl", "watched/openssl", "front/openssl",
        "module/md5sum"};
    for (const SizeFigures& size : figures) {
        const double toOpenssl = Summarize(PairRatios(size.module, size.openssl)).median;
        const bool viaFront = !size.front.empty();
        // The 0 is only a filler: the table cell and the target below both look at viaFront before
        // they use this value.
        const double frontToOpenssl =
            viaFront ? Summarize(PairRatios(size.front, size.openssl)).median : 0;
        section.table.rows.push_back(
            {size.file->label, std::to_string(size.module.size()),
             FormatMedianSpread(Summarize(size.module)),
             FormatMedianSpread(Summarize(size.watched)), FrontCell(size.front),
             FormatMedianSpread(Summarize(size.openssl)),
             FormatMedianSpread(Summarize(size.md5sum)), FormatRatio(toOpenssl),
             FormatRatio(Summarize(PairRatios(size.watched, size.openssl)).median),
             viaFront ? FormatRatio(frontToOpenssl) : "—",
             FormatRatio(Summarize(PairRatios(size.module, size.md5sum)).median)});
        // Files of 1 GiB and more may take 2 % longer than openssl, those from 16 MiB up 10 %, and
        // 0 stands for no target. A ratio of 1.05 thus meets the target at 64 MiB and misses it at
        // 1 GiB.
        const double bound = size.file->bytes >= (1ULL << 30)    ? 1.02
                             : size.file->bytes >= (16ULL << 20) ? 1.10
                                                                 : 0;
        if (bound > 0) {
            TargetCheck check{
                "throughput " + size.file->label + ": module/openssl ≤ " + FormatRatio(bound),
                FormatRatio(toOpenssl), toOpenssl <= bound};
            // The front is held to the same bound as the module and is reported within the same
            // target, not as one of its own.
            if (viaFront) {
                check.frontFigure = FormatRatio(frontToOpenssl);
                check.frontMet = frontToOpenssl <= bound;
            }
            context.report.AddTarget(std::move(check));
        }
    }
    context.report.Add(std::move(section));
    WritePlotData(context, figures);
}

}  // namespace bench
