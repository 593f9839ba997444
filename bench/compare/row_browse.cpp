// 13. What a listing costs: a folder of links into a chain of links against a folder of as
// many plain files (CPU time), and a folder of many long names against an empty one (memory).
#include "rows.h"

#include "exit_probe.h"
#include "front_api.h"
#include "host_process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace bench {

namespace {

constexpr int kLinkedEntries = 20000;
constexpr int kChainLinks = 38;
constexpr int kWideEntries = 200000;
constexpr std::size_t kWideNameBytes = 206;
constexpr double kCpuBound = 5;
constexpr double kMemoryBound = 2;
constexpr int kBurst = 256;
constexpr const char* kOtherUser = "daemon";

namespace fs = std::filesystem;

// Accepts a file that already exists and leaves its content alone, as neither O_EXCL nor O_TRUNC
// is given.
void Touch(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error("cannot create " + path);
    }
    close(fd);
}

// links/ holds kLinkedEntries links to chain/0, which leads through kChainLinks links in all
// to target.txt; plain/ as many files; wide/ the long names; empty/ nothing.
void MakeFolders(const ShareTree& work) {
    const std::string share = work.ShareDir();
    for (const char* folder : {"links", "plain", "chain", "wide", "empty"}) {
        fs::create_directories(share + "/browse/" + folder);
    }
    Touch(share + "/browse/chain/target.txt");
    // Links are named 0 to 37 and each points to the next, with 37 pointing to target.txt. The
    // targets are relative, so they resolve inside chain/, and a link may be made before its
    // target exists. create_symlink throws if the name is taken, so the folders must be fresh.
    for (int link = 0; link < kChainLinks; ++link) {
        const std::string next = link + 1 < kChainLinks ? std::to_string(link + 1) : "target.txt";
        fs::create_symlink(next, share + "/browse/chain/" + std::to_string(link));
    }
    // Each entry of links/ is itself a link, so reaching the file takes 1 + 38 = 39 hops, just
    // below the 40 that Linux follows in one lookup before it fails with ELOOP. Counting from
    // 100000 keeps the names six digits long, and both folders get the same names, so the two
    // listings differ only in what the entries are.
    for (int i = 0; i < kLinkedEntries; ++i) {
        const std::string name = std::to_string(100000 + i);
        fs::create_symlink("../chain/0", share + "/browse/links/" + name);
        Touch(share + "/browse/plain/" + name);
    }
    for (int i = 0; i < kWideEntries; ++i) {
        const std::string number = std::to_string(1000000 + i);
        // The number has seven digits, from 1000000 to 1199999, so 199 letters go in front to make
        // 206 bytes, which stays under the Linux name limit of 255. Two names share at least their
        // first 200 bytes, so comparing them has to run through those first.
        Touch(share + "/browse/wide/" + std::string(kWideNameBytes - number.size(), 'w') + number);
    }
}

std::vector<std::string> ListArgs(const BenchContext& context, const std::string& folder,
                                  const std::vector<std::string>& more) {
    std::vector<std::string> argv = {testkit::HostBinary(),
                                     "--user",
                                     kUser,
                                     "ZUVO.Tarnel.Browse",
                                     "1",
                                     "folder",
                                     "path=" + context.work.SharePath("browse/" + folder)};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
}

ExitFigures List(const BenchContext& context, const Environment& env, const std::string& folder,
                 const std::vector<std::string>& more) {
    const ProbedRun run = RunProbed(ListArgs(context, folder, more), env);
    // The envelope is checked before the figures are used, since a refused listing would do less
    // work and look cheap.
    if (ParseEnvelope(run.result.out).get("success", false) != true) {
        throw std::runtime_error("listing " + folder + " failed: " + run.result.out);
    }
    return run.figures;
}

// How long another user's "shares" takes through the SCGI front while one user's kBurst
// listings of links/ hold its children.
double SharesDuringBurst(const BenchContext& context, const FrontApi& front) {
    const std::string listing = "api=ZUVO.Tarnel.Browse&version=1&method=folder&limit=1&path=" +
                                context.work.SharePath("browse/links");
    const std::string shares = "api=ZUVO.Tarnel.Browse&version=1&method=shares";
    std::vector<std::unique_ptr<testkit::RawConnection>> burst;
    // The whole burst is sent before any answer is read, so its requests overlap; the vector keeps
    // the connections until they are drained below.
    for (int i = 0; i < kBurst; ++i) {
        burst.push_back(front.SendAs(kUser, listing));
    }
    const Clock::time_point sent = Clock::now();
    const Json::Value answer = FrontApi::Answer(*front.SendAs(kOtherUser, shares));
    // The clock stops before the burst is drained, so the figure holds just the other user's wait.
    // Reading the burst's answers then lets it end before the next round measures shares alone.
    const double seconds = SecondsBetween(sent, Clock::now());
    for (auto& connection : burst) {
        FrontApi::Answer(*connection);
    }
    if (answer.get("success", false) != true) {
        throw std::runtime_error("shares through the front failed");
    }
    return seconds;
}

// linkCpu and plainCpu each get one value per round, so equal indexes belong to the same round and
// can be paired into ratios.
struct Samples {
    std::vector<double> linkCpu;
    std::vector<double> plainCpu;
    std::vector<double> wideKiB;
    std::vector<double> emptyKiB;
    std::vector<double> sharesAlone;
    std::vector<double> sharesDuring;
};

void MeasureListings(const BenchContext& context, Samples& samples) {
    const Environment env(context.work.Settings());
    // The four folders take turns within a round, so a slow drift of the machine touches both
    // sides of a comparison alike.
    for (int round = context.Rounds(10, 3); round > 0; --round) {
        samples.linkCpu.push_back(List(context, env, "links", {"limit=1"}).cpuSeconds);
        samples.plainCpu.push_back(List(context, env, "plain", {"limit=1"}).cpuSeconds);
        samples.wideKiB.push_back(
            static_cast<double>(List(context, env, "wide", {"limit=1"}).highWaterKiB));
        samples.emptyKiB.push_back(
            static_cast<double>(List(context, env, "empty", {"limit=1"}).highWaterKiB));
    }
}

void MeasureSharesBesideListings(const BenchContext& context, Samples& samples) {
    const FrontApi front(context.work, context.ApiFor(context.work.NewTaskRoot("tasks-browse")),
                         "front-browse", kUser);
    // One front serves all rounds. In each, the lone request goes first and meets no pending
    // burst, because SharesDuringBurst has read the burst's answers by the time it returns.
    for (int round = context.Rounds(3, 1); round > 0; --round) {
        const Clock::time_point sent = Clock::now();
        FrontApi::Answer(
            *front.SendAs(kOtherUser, "api=ZUVO.Tarnel.Browse&version=1&method=shares"));
        samples.sharesAlone.push_back(SecondsBetween(sent, Clock::now()));
        samples.sharesDuring.push_back(SharesDuringBurst(context, front));
    }
}

Section TableOf(const Samples& samples) {
    Section section;
    section.title = "13. Browsing";
    section.notes = {
        "`folder` of the browse module through webapi-host as `nobody`, CPU time and peak "
        "memory (`VmHWM`) of the host process read at its exit, rounds interleaved. `links/` "
        "holds " +
            std::to_string(kLinkedEntries) + " symlinks to `../chain/0`, which leads through " +
            std::to_string(kChainLinks) +
            " links in all to a file; `plain/` as many empty files; both listed with `limit=1`. "
            "`wide/` holds " +
            std::to_string(kWideEntries) + " empty files of " + std::to_string(kWideNameBytes) +
            "-byte names against an empty folder, both with `limit=1` too: every name is read "
            "and sorted whatever the window (the probe reads a program's output once it has "
            "ended, so a large answer would fill the pipe).",
        "`shares` of the user `" + std::string(kOtherUser) +
            "` through one `webapi-host --scgi` front (children capped at its default, 256), "
            "alone and sent right after " +
            std::to_string(kBurst) +
            " connections of `nobody` asking for `links/`: the time to its answer."};
    const auto seconds = [](const std::vector<double>& values) {
        return FormatSeconds(Summarize(values).median);
    };
    // Memory is shown by its largest sample, the value RunBrowseRow also compares with the bound,
    // while CPU time uses the median, which a single slow round barely moves.
    const auto kib = [](const std::vector<double>& values) {
        return FormatKiB(static_cast<long>(Summarize(values).max));
    };
    const auto count = [](const std::vector<double>& values) {
        return std::to_string(values.size());
    };
    section.table.header = {"request", "rounds", "CPU time (median)", "peak RSS (largest)",
                            "wall time (largest)"};
    section.table.rows = {
        {"links into a chain", count(samples.linkCpu), seconds(samples.linkCpu), "", ""},
        {"plain files", count(samples.plainCpu), seconds(samples.plainCpu), "", ""},
        {"wide names", count(samples.wideKiB), "", kib(samples.wideKiB), ""},
        {"empty folder", count(samples.emptyKiB), "", kib(samples.emptyKiB), ""},
        {"another user's shares, alone", count(samples.sharesAlone), "", "",
         FormatSeconds(Summarize(samples.sharesAlone).max)},
        {"another user's shares, during the listings", count(samples.sharesDuring), "", "",
         FormatSeconds(Summarize(samples.sharesDuring).max)},
    };
    return section;
}

}  // namespace

void RunBrowseRow(const BenchContext& context) {
    MakeFolders(context.work);
    Samples samples;
    MeasureListings(context, samples);
    MeasureSharesBesideListings(context, samples);
    context.report.Add(TableOf(samples));

    // The ratio is taken per round and then summarised, so the target rests on the median of
    // ratios, not the ratio of medians. The two medians in the figure are there for scale and may
    // not divide to quite the same number.
    const Summary cpuRatio = Summarize(PairRatios(samples.linkCpu, samples.plainCpu));
    const std::string cpuFigure = FormatRatio(cpuRatio.median) + " (" + FormatRatio(cpuRatio.p10) +
                                  "–" + FormatRatio(cpuRatio.p90) + "; " +
                                  FormatSeconds(Summarize(samples.linkCpu).median) + " against " +
                                  FormatSeconds(Summarize(samples.plainCpu).median) + ")";
    // The 38 and the 5 in this text are typed out, so a change of kChainLinks or kCpuBound has to
    // be made here too.
    context.report.AddTarget(
        {"folder of links into a 38-link chain / of plain files, CPU, "
         "limit=1 ≤ 5",
         cpuFigure, cpuRatio.median <= kCpuBound});
    // 200000 names of 206 bytes are 41200000 bytes, or about 40234 KiB (39.3 MiB). The empty
    // folder's peak is subtracted to remove what the host uses anyway. An excess of 60000 KiB
    // would print as 1.49 and pass; the limit lies near 80469 KiB.
    const double namesKiB = kWideEntries * kWideNameBytes / 1024.0;
    const double overKiB = Summarize(samples.wideKiB).max - Summarize(samples.emptyKiB).max;
    char figure[96];
    std::snprintf(figure, sizeof figure, "%.2f (%.1f MiB over an empty folder, %.1f MiB of names)",
                  overKiB / namesKiB, overKiB / 1024, namesKiB / 1024);
    context.report.AddTarget({"listing memory / bytes of the names read ≤ 2", figure,
                              overKiB <= kMemoryBound * namesKiB});
}

}  // namespace bench
