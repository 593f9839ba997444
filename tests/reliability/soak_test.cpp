// A soak of real requests from parallel client processes of several real
// users: starts, status polls and stops interleaved at random for
// ZUVO_SOAK_SECONDS (30 by default), while a reader process parses every
// record over and over. Every answer is checked as it comes; afterwards no
// process is left and the store holds only what the clean-up policy allows.
#include "orphan_reaper.h"
#include "proc_scan.h"
#include "record_reader.h"
#include "site.h"
#include "soak_client.h"
#include "store_scan.h"
#include "tally.h"

#include <json/reader.h>
#include <json/writer.h>

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <set>
#include <thread>

namespace reliability {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Four users give 8 clients, and with SoakPlan's limit of 5 outstanding tasks each, at most 40
// tasks are outstanding at once.
constexpr int kClientsPerUser = 2;
// High enough that no result is evicted before its client polls it, low enough to be reached.
constexpr int kFinishedCap = 500;
// Counted from the end of the load, and longer than the 60 s a client gives its own settling, so a
// client can report an unfinished task before the test gives up on it.
constexpr auto kSettleLimit = 120s;
constexpr auto kCapLimit = 30s;

struct SampleFile {
    const char* name;
    std::size_t size;
};
// Sizes run from 0 bytes to 16 MiB. MakeFile gets the same default seed for each, so the differing
// sizes keep the contents different and a mixed-up digest shows.
const SampleFile kFiles[] = {{"empty.bin", 0},         {"tiny.bin", 1024},
                             {"small.bin", 64 * 1024}, {"medium.bin", 1 << 20},
                             {"big.bin", 4 << 20},     {"huge.bin", 16 << 20}};

std::vector<std::string> SoakUsers() {
    std::vector<std::string> users;
    for (const char* name : {"nobody", "daemon", "bin", "sys"}) {
        // Accounts differ between systems; a name without one is left out, and the test asks for
        // at least two.
        if (getpwnam(name) != nullptr) {
            users.emplace_back(name);
        }
    }
    return users;
}

SoakReport ReadReport(const std::string& path) {
    std::ifstream in(path);
    Json::Value json;
    Json::CharReaderBuilder builder;
    std::string errors;
    // A client that died before writing its report becomes a failure entry, not a silent report of
    // zeros.
    if (!Json::parseFromStream(builder, in, &json, &errors)) {
        SoakReport lost;
        lost.failures.push_back("no report in " + path);
        return lost;
    }
    return SoakReport::FromJson(json);
}

// Runs the user's clean-up, then counts the finished records; every record must be whole.
std::size_t SweepAndCountFinished(const Site& site, const std::string& user, FolderContents& left) {
    // The sweep must come first, or the listing would still hold what the clean-up is about to
    // remove.
    site.Sweep(user);
    left = ListTaskFolder(site.TaskFolder(user));
    std::size_t finished = 0;
    for (const std::string& id : left.recordIds) {
        Json::Value record;
        EXPECT_EQ(ReadRecordFile(site.RecordPath(user, id), &record), RecordState::Whole) << id;
        finished += record["finished"].asBool() ? 1 : 0;
    }
    return finished;
}

// Which processes ended how, and the most that ran at once.
struct ProcessWatch {
    Tally endings;
    std::size_t peakProcesses = 0;
    std::size_t peakWorkers = 0;

    // Called about every 20 ms, so a shorter burst can be missed: the peaks are lower bounds.
    void Sample() {
        const std::vector<testkit::ProcEntry> below = testkit::DescendantsOf(getpid());
        std::size_t workers = 0;
        for (const testkit::ProcEntry& e : below) {
            // A worker here is a webapi-host that leads its own session; one in its parent's
            // session adds only to peakProcesses.
            workers += e.sid == e.pid && e.comm == "webapi-host" ? 1 : 0;
        }
        peakProcesses = std::max(peakProcesses, below.size());
        peakWorkers = std::max(peakWorkers, workers);
    }
};

// The forked clients run against the site while the parent samples and reaps; their reports are
// merged once that loop ends. The store is inspected after it, because a client or worker still
// running could change a folder between the sweep and the checks.
TEST(Soak, ParallelUsersStartPollAndStopWithoutLoss) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: requests switch to several system users";
    }
    const std::vector<std::string> users = SoakUsers();
    ASSERT_GE(users.size(), 2u) << "needs at least two of nobody, daemon, bin, sys";
    const long seconds = SettingOr("ZUVO_SOAK_SECONDS", 30);
    const unsigned seed = TrialSeed();

    Site site(users);
    site.SetSetting("ZUVO_TASK_CAP", std::to_string(kFinishedCap));
    SoakPlan plan;
    for (const SampleFile& file : kFiles) {
        plan.digests[file.name] = ReferenceMd5(site.MakeFile(file.name, file.size));
    }
    site.MakeFifo("never.fifo");
    plan.fifos = {"never.fifo"};
    std::vector<std::string> folders;
    for (const std::string& user : users) {
        site.Sweep(user);  // makes the user's folder, for the reader to watch
        folders.push_back(site.TaskFolder(user));
    }

    RecordReader reader(folders);
    OrphanReaper reaper;
    const auto begin = Clock::now();
    plan.until = begin + std::chrono::seconds(seconds);
    std::map<pid_t, std::string> clients;  // pid -> report file
    for (std::size_t u = 0; u < users.size(); ++u) {
        for (int c = 0; c < kClientsPerUser; ++c) {
            plan.user = users[u];
            // Gives each client its own seed: with two clients per user, the second client of the
            // third user gets seed + 5.
            plan.seed = seed + static_cast<unsigned>(u * kClientsPerUser + c);
            const std::string reportPath =
                site.ScratchPath("client-" + users[u] + "-" + std::to_string(c) + ".json");
            // The plan is filled in before the fork, so each child keeps its own copy while the
            // parent changes user and seed for the next.
            const pid_t pid = fork();
            if (pid == 0) {
                const SoakReport report = RunSoakClient(site, plan);
                std::ofstream(reportPath)
                    << Json::writeString(Json::StreamWriterBuilder(), report.ToJson());
                // _exit skips the destructors of site, reader and reaper, which belong to the
                // parent, and keeps the child out of the rest of the test. The report is already
                // written, as the temporary stream closes at the end of its statement.
                _exit(0);
            }
            ASSERT_GT(pid, 0);
            clients[pid] = reportPath;
        }
    }

    // Collects clients, orphaned workers and tools as they end, until nothing but the reader runs.
    ProcessWatch watch;
    std::set<pid_t> running;
    for (const auto& entry : clients) {
        running.insert(entry.first);
    }
    const auto settleBy = plan.until + kSettleLimit;
    while (Clock::now() < settleBy) {
        watch.Sample();
        for (const Ended& ended : reaper.CollectEnded()) {
            if (clients.count(ended.pid) > 0) {
                running.erase(ended.pid);
                EXPECT_EQ(DescribeStatus(ended.status), "exit 0") << "client " << ended.pid;
            } else {
                watch.endings.Add(ended.kind + " " + DescribeStatus(ended.status));
            }
        }
        // Clients being gone is not enough, as a worker or tool can outlive the request that
        // started it. The one descendant allowed is the record reader.
        if (running.empty() && testkit::DescendantsOf(getpid()).size() == 1) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - begin);
    const ReadCounts reads = reader.Stop();
    // The reader has to be reaped here, or HasChildren at the end would still find it.
    EXPECT_EQ(DescribeStatus(reaper.WaitFor(reader.pid(), 30s)), "exit 0");
    EXPECT_TRUE(running.empty()) << running.size() << " clients never finished";

    SoakReport total;
    std::set<std::string> stopped;
    for (const auto& entry : clients) {
        const SoakReport report = ReadReport(entry.second);
        total.requests += report.requests;
        total.starts += report.starts;
        total.polls += report.polls;
        total.stops += report.stops;
        total.verified += report.verified;
        total.failures.insert(total.failures.end(), report.failures.begin(), report.failures.end());
        stopped.insert(report.stoppedIds.begin(), report.stoppedIds.end());
    }

    // A large store is swept fully at most every few seconds; the cap holds once one is due.
    std::size_t recordsLeft = 0;
    // Set once for all users: time spent waiting on the first is gone for the last, who still gets
    // at least one sweep.
    const auto capBy = Clock::now() + kCapLimit;
    for (const std::string& user : users) {
        FolderContents left;
        std::size_t finished = SweepAndCountFinished(site, user, left);
        while (finished > static_cast<std::size_t>(kFinishedCap) && Clock::now() < capBy) {
            std::this_thread::sleep_for(500ms);
            finished = SweepAndCountFinished(site, user, left);
        }
        for (const std::string& id : left.recordIds) {
            EXPECT_EQ(stopped.count(id), 0u) << "record of stopped task " << id << " remains";
        }
        // Clients that ended normally have settled their tasks by now, so the finished records
        // must be all the records.
        EXPECT_EQ(finished, left.recordIds.size()) << user << ": an unfinished task is left";
        EXPECT_LE(finished, static_cast<std::size_t>(kFinishedCap)) << user;
        EXPECT_EQ(left.lockIds.size(), left.recordIds.size()) << user;
        // The message, and with it front(), is evaluated only when the expectation fails, so the
        // list is not empty then.
        EXPECT_TRUE(left.tempFiles.empty()) << user << ": " << left.tempFiles.size()
                                            << " temporary files, first " << left.tempFiles.front();
        EXPECT_TRUE(left.others.empty()) << user << ": stray file " << left.others.front();
        recordsLeft += left.recordIds.size();
    }

    std::cout << "soak: " << users.size() << " users x " << kClientsPerUser << " clients, "
              << elapsed.count() << " s (" << seconds << " s of load)\n"
              << "  requests served " << total.requests << ": " << total.starts << " starts, "
              << total.polls << " status polls, " << total.stops << " stops\n"
              << "  digests verified " << total.verified << ", failures " << total.failures.size()
              << "\n  peak processes below the test " << watch.peakProcesses << ", peak workers "
              << watch.peakWorkers << "\n  record reads " << reads.reads << ", torn " << reads.torn
              << "\n  finished records kept (cap " << kFinishedCap << " per user) " << recordsLeft
              << "\n"
              << watch.endings.Report("  workers and tools ended");
    for (const std::string& failure : total.failures) {
        ADD_FAILURE() << failure;
    }
    // Guards against an empty success: a run in which nothing was verified or stopped might have
    // no failures either.
    EXPECT_GT(total.verified, 0);
    EXPECT_GT(total.stops, 0);
    EXPECT_EQ(reads.torn, 0) << (reads.tornPaths.empty() ? "" : reads.tornPaths.front());
    // Just these four endings are accepted. One "worker signal 9" among 200 endings gives a total
    // of 200 against 199 normal ones and fails. Exit 1 is also what the flood test expects of a
    // stopped worker.
    const int normal = watch.endings.Count("worker exit 0") + watch.endings.Count("worker exit 1") +
                       watch.endings.Count("tool exit 0") + watch.endings.Count("tool signal 15");
    EXPECT_EQ(watch.endings.Total(), normal) << "every worker and tool must end normally";
    EXPECT_FALSE(OrphanReaper::HasChildren()) << "a worker, tool or zombie is left";
}

}  // namespace
}  // namespace reliability
