// 3. Worker reaction: for a 1-byte file, from the "start" answer to the record
// marked finished (seen in the store itself), against openssl on the same file.
#include "rows.h"

#include "front_api.h"
#include "store_watch.h"

#include <stdexcept>

namespace bench {

// Each round runs the same file through a host process, then the front, then openssl. Keeping the
// three in one round lets the later differences pair samples taken close together.
void RunReactionRow(const BenchContext& context) {
    const std::string root = context.work.NewTaskRoot("tasks-reaction");
    const Md5Api api = context.ApiFor(root);
    const SizedFile& file = context.throughputFiles[0];
    const std::string real = context.work.RealPath(file.name);
    // The first start makes the user's folder, which the watch needs.
    api.Stop(api.Start(context.work.SharePath(file.name)));
    // One request goes through the front before the rounds begin, so its first use is not among
    // the samples.
    const FrontApi front(context.work, api, "front-reaction", kUser);
    front.Stop(front.Start(context.work.SharePath(file.name)));
    // One watch serves both paths, since the tasks started through the front are recorded in the
    // same user folder.
    StoreWatch watch(ShareTree::TaskFolder(root, kUser));

    std::vector<double> reaction;
    std::vector<double> whole;
    std::vector<double> frontReaction;
    std::vector<double> frontWhole;
    std::vector<double> openssl;
    for (int round = context.Rounds(150, 30); round > 0; --round) {
        // Spawned rather than run to its end, because the answer line has to be read and timed
        // while the host process may still be exiting.
        Launch start = api.Spawn("start", {"file_path=" + context.work.SharePath(file.name)});
        const std::string id = ParseEnvelope(start.ReadLine())["data"].get("taskid", "").asString();
        if (id.empty()) {
            throw std::runtime_error("start failed: " + start.Finish().out);
        }
        // Waited for before Finish, so the exit of the host process cannot delay the observation.
        const Clock::time_point done = watch.WaitFinished({id}, 60);
        // Both intervals end at the same moment. If the answer came 5 ms after the spawn and the
        // record was finished 4 ms later, reaction gets 4 ms and whole gets 9 ms.
        reaction.push_back(SecondsBetween(start.lineTime(), done));
        whole.push_back(SecondsBetween(start.started(), done));
        start.Finish();
        api.Stop(id);

        // Taken before the request is sent, so the cost of opening the connection counts in
        // frontWhole but not in frontReaction.
        const Clock::time_point sent = Clock::now();
        const auto connection =
            front.Send("start", {"file_path=" + context.work.SharePath(file.name)});
        const Json::Value answer = FrontApi::Answer(*connection);
        // Read before the task id is extracted and checked, so that work falls inside the measured
        // reaction and does not shift its beginning.
        const Clock::time_point answered = Clock::now();
        const std::string frontId = answer["data"].get("taskid", "").asString();
        if (frontId.empty()) {
            throw std::runtime_error("start through the front failed: " + answer.toStyledString());
        }
        const Clock::time_point frontDone = watch.WaitFinished({frontId}, 60);
        frontReaction.push_back(SecondsBetween(answered, frontDone));
        frontWhole.push_back(SecondsBetween(sent, frontDone));
        front.Stop(frontId);
        openssl.push_back(RunOpensslMd5(real).seconds);
    }

    Section section;
    section.title = "3. Worker reaction";
    section.notes = {
        "1-byte file. Module: from the moment the `start` answer line arrives to the moment the "
        "record is marked finished, observed by watching the user's task folder with inotify "
        "(no status polling). Module via front: the same `start` sent over SCGI on a connection "
        "of its own to one `webapi-host --scgi` front started once, from the moment its answer has "
        "been read (the front's child closes the connection) to the record marked finished. "
        "By hand: `openssl md5 FILE`, spawn to exit. Interleaved; the "
        "difference is the median of per-round differences."};
    section.table.header = {"measure", "rounds", "median (p10–p90)", "p99"};
    auto addRow = [&](const std::string& name, const std::vector<double>& seconds) {
        const Summary summary = Summarize(seconds);
        section.table.rows.push_back({name, std::to_string(summary.count),
                                      FormatMedianSpread(summary), FormatSeconds(summary.p99)});
    };
    addRow("start answer → finished", reaction);
    addRow("start spawned → finished", whole);
    addRow("via front: start answer → finished", frontReaction);
    addRow("via front: start sent → finished", frontWhole);
    addRow("openssl md5", openssl);
    // The differences are taken per round and then their median, in seconds: 4.6 ms against 3.9 ms
    // gives 0.0007, within the limit of 0.001. A worker quicker than openssl gives a negative
    // value, which also passes.
    const double extra = Summarize(PairDifferences(reaction, openssl)).median;
    const double frontExtra = Summarize(PairDifferences(frontReaction, openssl)).median;
    addRow("reaction − openssl", PairDifferences(reaction, openssl));
    addRow("via front: reaction − openssl", PairDifferences(frontReaction, openssl));
    context.report.Add(std::move(section));
    // The figure is shown as the openssl median plus the median difference. That sum need not
    // equal the median reaction in the table.
    const std::string tool = "openssl " + FormatSeconds(Summarize(openssl).median) + " + ";
    TargetCheck check{"worker reaction (1 byte) ≤ openssl + 1 ms", tool + FormatSeconds(extra),
                      extra <= 1e-3};
    // The front's result is attached to the same target, with the same limit, instead of forming a
    // target of its own.
    check.frontFigure = tool + FormatSeconds(frontExtra);
    check.frontMet = frontExtra <= 1e-3;
    context.report.AddTarget(std::move(check));
}

}  // namespace bench
