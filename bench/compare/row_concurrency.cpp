// 5. Concurrency: 64 "start" calls on 64 distinct files at once until every
// task is finished, against 64 openssl runs at once; every digest checked.
#include "rows.h"

#include "front_api.h"
#include "reference_md5.h"
#include "store_watch.h"

#include <set>
#include <stdexcept>

namespace bench {

namespace {

// right counts the digests equal to the reference, at most one per file.
struct RoundResult {
    double seconds = 0;
    int right = 0;
};

RoundResult ModuleRound(const BenchContext& context, const Md5Api& api, StoreWatch& watch,
                        const std::vector<std::string>& expected) {
    const Clock::time_point begin = Clock::now();
    // Growing the vector moves running Launch objects, whose move constructor hands over the child
    // and its pipe, so no child is waited for here.
    std::vector<Launch> starts;
    for (const std::string& name : context.concurrentFiles) {
        starts.push_back(api.Spawn("start", {"file_path=" + context.work.SharePath(name)}));
    }
    std::vector<std::string> ids;
    // Starts are collected in the order they were spawned, not the order they ended, so ids[i],
    // concurrentFiles[i] and expected[i] stay matched. If one fails, the exception destroys the
    // vector and ~Launch reaps the children that are left.
    for (Launch& start : starts) {
        const ProcessRun run = start.Finish();
        const std::string id = ParseEnvelope(run.out)["data"].get("taskid", "").asString();
        if (id.empty()) {
            throw std::runtime_error("a concurrent start failed: " + run.out);
        }
        ids.push_back(id);
    }
    const Clock::time_point done =
        watch.WaitFinished(std::set<std::string>(ids.begin(), ids.end()), 300);
    // The span closes at done, so the status and stop requests below add nothing to the figure.
    RoundResult result{SecondsBetween(begin, done), 0};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // The comparison adds 1 or 0; a missing digest becomes an empty string and counts as
        // wrong.
        result.right += api.Status(ids[i]).data().get("md5", "").asString() == expected[i];
    }
    std::vector<Launch> stops;
    for (const std::string& id : ids) {
        stops.push_back(api.Spawn("stop", {"taskid=" + id}));
    }
    // All stops are waited for, so that none of these processes still runs when the next side is
    // timed.
    for (Launch& stop : stops) {
        stop.Finish();
    }
    return result;
}

// The same starts, each on a connection of its own to the front, all sent before any answer
// is read; the digests and the stops through the front too.
RoundResult FrontRound(const BenchContext& context, const FrontApi& front, StoreWatch& watch,
                       const std::vector<std::string>& expected) {
    // The steps mirror ModuleRound so that the two times compare: same files, same watch, same end
    // of the span. What differs is that the bench spawns no process per request here; the requests
    // go to the one front that RunConcurrencyRow built.
    const Clock::time_point begin = Clock::now();
    std::vector<std::unique_ptr<testkit::RawConnection>> starts;
    for (const std::string& name : context.concurrentFiles) {
        starts.push_back(front.Send("start", {"file_path=" + context.work.SharePath(name)}));
    }
    std::vector<std::string> ids;
    // Answers are read in sending order, which keeps ids[i] aligned with expected[i] even when
    // tasks end in another order.
    for (const auto& start : starts) {
        const Json::Value envelope = FrontApi::Answer(*start);
        const std::string id = envelope["data"].get("taskid", "").asString();
        if (id.empty()) {
            throw std::runtime_error("a concurrent start through the front failed: " +
                                     envelope.toStyledString());
        }
        ids.push_back(id);
    }
    const Clock::time_point done =
        watch.WaitFinished(std::set<std::string>(ids.begin(), ids.end()), 300);
    RoundResult result{SecondsBetween(begin, done), 0};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        result.right += front.Status(ids[i])["data"].get("md5", "").asString() == expected[i];
    }
    std::vector<std::unique_ptr<testkit::RawConnection>> stops;
    for (const std::string& id : ids) {
        stops.push_back(front.Send("stop", {"taskid=" + id}));
    }
    // The openssl side comes next in the round, so the stops are answered first.
    for (const auto& stop : stops) {
        FrontApi::Answer(*stop);
    }
    return result;
}

}  // namespace

// Digests come in the order of concurrentFiles, and each side compares by index, so that order
// must hold for as long as the result is used. RunConcurrencyRow computes them once, before any
// timing.
std::vector<std::string> ReferenceDigests(const BenchContext& context) {
    std::vector<std::string> digests;
    for (const std::string& name : context.concurrentFiles) {
        digests.push_back(testkit::ReferenceMd5(context.work.RealPath(name)));
    }
    return digests;
}

ToolsRound RunToolsAtOnce(const BenchContext& context, const std::vector<std::string>& expected) {
    const Environment env;
    const double cpuBefore = ChildrenCpuSeconds();
    const Clock::time_point begin = Clock::now();
    std::vector<Launch> runs;
    for (const std::string& name : context.concurrentFiles) {
        runs.emplace_back(
            std::vector<std::string>{"/usr/bin/openssl", "md5", context.work.RealPath(name)}, env);
    }
    std::vector<std::string> outputs;
    // Each Finish blocks until its child ends, so after the loop the slowest has ended, whatever
    // the order. The short line openssl prints fits in the pipe, so a child need not wait to be
    // read.
    for (Launch& run : runs) {
        outputs.push_back(run.Finish().out);
    }
    // Braces evaluate from left to right, so the clock is read before the second CPU reading and
    // does not include it.
    ToolsRound result{SecondsBetween(begin, Clock::now()), ChildrenCpuSeconds() - cpuBefore, 0};
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        result.right += DigestOfOpenssl(outputs[i]) == expected[i];
    }
    return result;
}

void RunConcurrencyRow(const BenchContext& context) {
    const std::string root = context.work.NewTaskRoot("tasks-concurrency");
    // The default caps on running workers (16 of a user, the CPUs of the machine) would queue
    // most of the starts.
    const std::string all = std::to_string(context.concurrentFiles.size());
    const Md5Api api = context.ApiFor(root, {{"ZUVO_WORKER_CAP", all}, {"ZUVO_MACHINE_CAP", all}});
    const std::vector<std::string> expected = ReferenceDigests(context);
    // One untimed start and stop goes through each path before the rounds, so that first-use costs
    // stay out of the samples.
    api.Stop(api.Start(context.work.SharePath(context.concurrentFiles[0])));
    const FrontApi front(context.work, api, "front-concurrency", kUser);
    front.Stop(front.Start(context.work.SharePath(context.concurrentFiles[0])));
    // The watch is opened before round one and serves both module sides, whose tasks live under
    // the same root because the front is built from api.
    StoreWatch watch(ShareTree::TaskFolder(root, kUser));

    std::vector<double> module;
    std::vector<double> viaFront;
    std::vector<double> direct;
    int moduleRight = 0;
    int frontRight = 0;
    int directRight = 0;
    // The three sides run in turn, so equal indexes in the three vectors belong to one round, and
    // slow drift of the machine reaches all sides.
    for (int round = context.Rounds(15, 3); round > 0; --round) {
        const RoundResult ours = ModuleRound(context, api, watch, expected);
        const RoundResult fronted = FrontRound(context, front, watch, expected);
        const ToolsRound theirs = RunToolsAtOnce(context, expected);
        module.push_back(ours.seconds);
        viaFront.push_back(fronted.seconds);
        direct.push_back(theirs.wallSeconds);
        moduleRight += ours.right;
        frontRight += fronted.right;
        directRight += theirs.right;
    }

    const std::size_t count = context.concurrentFiles.size();
    // With 64 files and 15 rounds a side has 960 digests. If the module got 958 right and openssl
    // 960, wrong is 1920 - 958 - 960 = 2. The misses of openssl count in both sums, so an error
    // there fails both targets.
    const int perSide = static_cast<int>(count * module.size());
    const int wrong = 2 * perSide - moduleRight - directRight;
    const int frontWrong = 2 * perSide - frontRight - directRight;
    Section section;
    section.title = "5. Concurrency";
    section.notes = {
        "Module: " + std::to_string(count) +
        " `start` processes spawned at once (with "
        "`ZUVO_WORKER_CAP` and `ZUVO_MACHINE_CAP` " +
        std::to_string(count) + ") on " + std::to_string(count) +
        " distinct 16 MiB files, until every record is marked finished (watched in the "
        "store with inotify); then each digest is read through `status`. Module via front: "
        "the same starts sent at once over SCGI, each on a connection of its own, to one "
        "`webapi-host --scgi` front started once (same settings and user switch), the "
        "digests read through it too. Direct: " +
        std::to_string(count) +
        " `openssl md5 FILE` spawned at once, until the last exits. Interleaved; the ratio is "
        "the median of per-round ratios."};
    section.table.header = {"side", "rounds", "median (p10–p90)", "digests right"};
    section.table.rows.push_back({"module", std::to_string(module.size()),
                                  FormatMedianSpread(Summarize(module)),
                                  std::to_string(moduleRight) + "/" + std::to_string(perSide)});
    section.table.rows.push_back({"module via front", std::to_string(viaFront.size()),
                                  FormatMedianSpread(Summarize(viaFront)),
                                  std::to_string(frontRight) + "/" + std::to_string(perSide)});
    section.table.rows.push_back({"openssl by hand", std::to_string(direct.size()),
                                  FormatMedianSpread(Summarize(direct)),
                                  std::to_string(directRight) + "/" + std::to_string(perSide)});
    // Below 1 the module was faster than openssl; the bound of 1.12 allows it 12 percent more
    // time.
    const double ratio = Summarize(PairRatios(module, direct)).median;
    const double frontRatio = Summarize(PairRatios(viaFront, direct)).median;
    section.table.rows.push_back({"module / by hand", "", FormatRatio(ratio), ""});
    section.table.rows.push_back({"module via front / by hand", "", FormatRatio(frontRatio), ""});
    context.report.Add(std::move(section));
    // Speed alone does not meet the target: a single wrong digest fails it at any ratio.
    TargetCheck check{"concurrency: module / by hand ≤ 1.12, every digest right",
                      FormatRatio(ratio) + ", " + std::to_string(wrong) + " wrong of " +
                          std::to_string(2 * perSide),
                      ratio <= 1.12 && wrong == 0};
    // A filled frontFigure makes Markdown print the front's verdict; left empty, the row would say
    // it was not measured.
    check.frontFigure = FormatRatio(frontRatio) + ", " + std::to_string(frontWrong) + " wrong of " +
                        std::to_string(2 * perSide);
    check.frontMet = frontRatio <= 1.12 && frontWrong == 0;
    context.report.AddTarget(std::move(check));
}

}  // namespace bench
