// 4. Store scale: "status" of one finished task while the store holds 1, 1,000
// or 10,000 tasks of the same user, or 10,000 tasks of other users.
#include "rows.h"

#include "store_fill.h"

#include <pwd.h>

#include <stdexcept>

namespace bench {

namespace {

// Goes through the whole password database and keeps the first `count` logins other than kUser, so
// fewer come back when the system has fewer. Each name is copied at once because getpwent may
// reuse its buffer on the next call.
std::vector<std::string> OtherUsers(std::size_t count) {
    std::vector<std::string> users;
    setpwent();
    while (passwd* entry = getpwent()) {
        if (std::string(entry->pw_name) != kUser && users.size() < count) {
            users.emplace_back(entry->pw_name);
        }
    }
    endpwent();
    return users;
}

struct Store {
    std::string label;
    Md5Api api;
    std::string taskId;
    // One entry per round, so the same index means the same round in each store; the per-round
    // ratios rely on that.
    std::vector<double> seconds;
};

// The store is filled first, and the task to be measured is then started through the API and
// polled until it has finished, so no timed status call meets a digest still being computed.
Store MakeStore(const BenchContext& context, const std::string& label, const std::string& name,
                int sameUser, int otherUsers) {
    const std::string root = context.work.NewTaskRoot(name);
    Md5Api api = context.ApiFor(root, kKeepEverything);
    AddFinishedTasks(root, kUser, sameUser);
    if (otherUsers > 0) {
        const std::vector<std::string> users = OtherUsers(10);
        for (std::size_t i = 0; i < users.size(); ++i) {
            // The first users take one task more when the count does not divide evenly: 10,000
            // over 7 users is 1,428 each with 4 left over, so the first four get 1,429.
            const int share = otherUsers / static_cast<int>(users.size()) +
                              (static_cast<int>(i) < otherUsers % static_cast<int>(users.size()));
            AddFinishedTasks(root, users[i], share);
        }
    }
    const std::string id = api.Start(context.work.SharePath(context.throughputFiles[0].name));
    StatusUntilFinished(api, id);
    return Store{label, std::move(api), id, {}};
}

}  // namespace

void RunStoreScaleRow(const BenchContext& context) {
    std::vector<Store> stores;
    stores.push_back(MakeStore(context, "1 task", "tasks-scale-1", 0, 0));
    // 999 filler tasks plus the measured one make the 1,000 of the label.
    stores.push_back(MakeStore(context, "1,000 tasks of the user", "tasks-scale-1k", 999, 0));
    stores.push_back(MakeStore(context, "10,000 tasks of the user", "tasks-scale-10k", 9999, 0));
    stores.push_back(
        MakeStore(context, "1 task + 10,000 of 10 other users", "tasks-scale-others", 0, 10000));
    for (int round = context.Rounds(250, 40); round > 0; --round) {
        for (Store& store : stores) {
            const Answer answer = store.api.Status(store.taskId);
            // A missing flag counts as not finished, and the row ends there, so the time of a
            // failed answer is not recorded.
            if (!answer.data().get("finished", false).asBool()) {
                throw std::runtime_error(store.label + ": status answered " + answer.run.out);
            }
            store.seconds.push_back(answer.run.seconds);
        }
    }

    Section section;
    section.title = "4. Store scale";
    section.notes = {
        "`status` of one finished task (a whole webapi-host process) while the store holds "
        "that many finished tasks, made through the store library (`KRT::Task`) before the "
        "run; `ZUVO_TASK_CAP=1000000` and `ZUVO_TASK_GRACE_SECONDS=86400` keep them all, the "
        "clean-up's rate limit is the default. Stores interleaved round by round; ratios are "
        "medians of per-round ratios to the 1-task store."};
    section.table.header = {"store", "calls", "median (p10–p90)", "p99", "max", "/ 1 task"};
    for (const Store& store : stores) {
        const Summary summary = Summarize(store.seconds);
        const double ratio = Summarize(PairRatios(store.seconds, stores[0].seconds)).median;
        section.table.rows.push_back({store.label, std::to_string(summary.count),
                                      FormatMedianSpread(summary), FormatSeconds(summary.p99),
                                      FormatSeconds(summary.max), FormatRatio(ratio)});
    }
    // The indexes follow the order of the push_back calls above: 2 is the store with 10,000 tasks
    // of the user, 0 the one with a single task.
    const double ratio = Summarize(PairRatios(stores[2].seconds, stores[0].seconds)).median;
    context.report.AddTarget(
        {"status with 10,000 tasks / with 1 ≤ 1.2", FormatRatio(ratio), ratio <= 1.2});
    context.report.Add(std::move(section));
}

}  // namespace bench
