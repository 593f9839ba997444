// SIGKILL to webapi-host processes in the middle of "start" and "stop", at
// random delays across their whole run: no record is ever read torn, every
// worker ends, and the clean-up policy removes whatever the killed requests
// left behind, with nothing left unrecoverable.
#include "host_launch.h"
#include "orphan_reaper.h"
#include "proc_scan.h"
#include "record_reader.h"
#include "site.h"
#include "store_scan.h"
#include "tally.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>

namespace reliability {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "nobody";
constexpr int kStartTrials = 120;
constexpr int kStopTrials = 60;
constexpr int kCalibrationRuns = 5;
// The clean-up removes a task that never got its worker's pid after two minutes,
// and stray files after one; this leaves room for both.
constexpr auto kCleanUpLimit = 200s;

class KilledRequests : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: every request switches to the user nobody";
        }
        random_.seed(TrialSeed());
        site_ = std::make_unique<Site>(std::vector<std::string>{kUser});
        site_->SetSetting("ZUVO_TASK_GRACE_SECONDS", "1");
        // Workers of starts killed before storing their data wait a minute, each holding a place.
        site_->SetSetting("ZUVO_WORKER_LIMIT", "500");
        site_->MakeFile("small.bin", 64 * 1024);
        site_->MakeFifo("never.fifo");
        site_->Sweep(kUser);  // makes the user's folder, for the reader to watch
        reader_ = std::make_unique<RecordReader>(std::vector<std::string>{Folder()});
        reaper_ = std::make_unique<OrphanReaper>();
    }

    void TearDown() override {
        reader_.reset();
        reaper_.reset();
        site_.reset();
    }

    std::string Folder() const { return site_->TaskFolder(kUser); }

    LaunchedHost Launch(const std::string& method, const std::string& param) {
        return LaunchHost(site_->HostArgs(kUser, method, {param}), site_->Settings(),
                          site_->ScratchPath("killed-host"));
    }

    // How long an undisturbed request runs, so that the kills spread over all of it.
    std::chrono::microseconds LongestRun(const std::string& method,
                                         const std::function<std::string()>& param) {
        std::chrono::microseconds longest{0};
        for (int run = 0; run < kCalibrationRuns; ++run) {
            const std::string value = param();
            const auto begin = Clock::now();
            const LaunchedHost host = Launch(method, value);
            reaper_->WaitFor(host.pid, 60s);
            longest = std::max(longest, std::chrono::duration_cast<std::chrono::microseconds>(
                                            Clock::now() - begin));
        }
        return longest;
    }

    std::chrono::microseconds Delay(std::chrono::microseconds upTo) {
        return std::chrono::microseconds(
            std::uniform_int_distribution<long>(0, upTo.count())(random_));
    }

    // Runs the request and SIGKILLs it after the delay; false when it answered first.
    bool KillMidway(const std::string& method, const std::string& param,
                    std::chrono::microseconds delay) {
        const LaunchedHost host = Launch(method, param);
        std::this_thread::sleep_for(delay);
        kill(host.pid, SIGKILL);
        const std::string status = DescribeStatus(reaper_->WaitFor(host.pid, 60s));
        EXPECT_TRUE(status == "signal 9" || status == "exit 0") << method << ": " << status;
        return status == "signal 9";
    }

    // What a killed "start" left in the store: whatever task is new there.
    std::string StartLeftover(std::set<std::string>& known) {
        const FolderContents contents = ListTaskFolder(Folder());
        std::vector<std::string> ids = contents.lockIds;
        ids.insert(ids.end(), contents.recordIds.begin(), contents.recordIds.end());
        std::string found = "nothing: killed before creating its task";
        for (const std::string& id : ids) {
            if (!known.insert(id).second) {
                continue;
            }
            Json::Value record;
            if (ReadRecordFile(site_->RecordPath(kUser, id), &record) != RecordState::Whole) {
                found = "a lock without a record: killed while creating its task";
            } else if (HasData(record)) {
                found = "a task with its data: killed after storing it";
            } else {
                found = "a task without data: killed between creating and storing it";
            }
        }
        return found;
    }

    void StartTrials(Tally& outcomes) {
        const std::chrono::microseconds window =
            LongestRun("start", [] { return std::string("file_path=/files/small.bin"); });
        std::cout << "an undisturbed start runs up to " << window.count() << " us\n";
        std::set<std::string> known;
        StartLeftover(known);
        for (int trial = 0; trial < kStartTrials; ++trial) {
            if (!KillMidway("start", "file_path=/files/small.bin", Delay(window))) {
                StartLeftover(known);
                outcomes.Add("start answered before the kill");
                continue;
            }
            outcomes.Add("start killed, left " + StartLeftover(known));
        }
    }

    void StopTrials(Tally& outcomes) {
        const std::chrono::microseconds window =
            LongestRun("stop", [this] { return "taskid=" + site_->Start(kUser, "never.fifo"); });
        std::cout << "an undisturbed stop runs up to " << window.count() << " us\n";
        for (int trial = 0; trial < kStopTrials; ++trial) {
            const std::string id = site_->Start(kUser, "never.fifo");
            Json::Value record;
            ReadRecordFile(site_->RecordPath(kUser, id), &record);
            const pid_t worker = RecordedPid(record);
            ASSERT_GT(worker, 0);
            const bool killed = KillMidway("stop", "taskid=" + id, Delay(window));
            std::optional<int> ended = reaper_->WaitFor(worker, 300ms);
            std::string outcome = !killed ? "stop answered before the kill"
                                  : ended ? "stop killed after signalling the worker"
                                          : "stop killed before signalling the worker";
            if (!ended) {
                // The worker never heard of it: a second stop must still do the whole job.
                EXPECT_EQ(site_->Request(kUser, "stop", {"taskid=" + id}).code(), 0);
                ended = reaper_->WaitFor(worker, 30s);
            }
            EXPECT_EQ(DescribeStatus(ended), "exit 1") << outcome;
            EXPECT_EQ(ReadRecordFile(site_->RecordPath(kUser, id)), RecordState::Absent) << outcome;
            EXPECT_EQ(site_->Status(kUser, id).code(), 599) << outcome;
            outcomes.Add(outcome);
        }
    }

    std::unique_ptr<Site> site_;
    std::unique_ptr<RecordReader> reader_;
    std::unique_ptr<OrphanReaper> reaper_;
    std::mt19937 random_;
};

TEST_F(KilledRequests, LeaveNothingTornAndNothingTheCleanUpCannotRemove) {
    Tally outcomes;
    StartTrials(outcomes);
    StopTrials(outcomes);
    const auto trialsEnd = Clock::now();

    for (const std::string& id : ListTaskFolder(Folder()).recordIds) {
        Json::Value record;
        EXPECT_NE(ReadRecordFile(site_->RecordPath(kUser, id), &record), RecordState::Torn) << id;
    }

    // Workers whose request died before storing their data give up waiting after a minute.
    // A request's own orphans are only counted: its intermediate child ends at once, and in
    // the sanitizer build the leak checker's helper ends when it finds its request gone.
    Tally workers;
    Tally requestOrphans;
    FolderContents left = ListTaskFolder(Folder());
    while (Clock::now() - trialsEnd < kCleanUpLimit) {
        for (const Ended& ended : reaper_->CollectEnded()) {
            const std::string how = ended.kind + " " + DescribeStatus(ended.status);
            if (ended.kind == "request") {
                requestOrphans.Add(how);
            } else if (ended.pid != reader_->pid()) {
                workers.Add(how);
            }
        }
        site_->Sweep(kUser);
        left = ListTaskFolder(Folder());
        const bool workersLeft = testproc::DescendantsOf(getpid()).size() > 1;
        if (!workersLeft && left.recordIds.empty() && left.lockIds.empty() &&
            left.tempFiles.empty() && left.others.empty()) {
            break;
        }
        std::this_thread::sleep_for(2s);
    }
    const auto cleanUp = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - trialsEnd);

    const ReadCounts reads = reader_->Stop();
    EXPECT_EQ(DescribeStatus(reaper_->WaitFor(reader_->pid(), 30s)), "exit 0");
    std::cout << outcomes.Report("outcomes") << workers.Report("workers and tools that ended")
              << requestOrphans.Report("other orphans of killed requests") << "store empty again "
              << cleanUp.count() << " s after the last trial\n"
              << "record reads: " << reads.reads << " in " << reads.rounds << " rounds, torn "
              << reads.torn << "\n";
    EXPECT_EQ(reads.torn, 0) << (reads.tornPaths.empty() ? "" : reads.tornPaths.front());
    EXPECT_GT(reads.reads, 0);
    EXPECT_TRUE(left.recordIds.empty()) << left.recordIds.size() << " records left";
    EXPECT_TRUE(left.lockIds.empty()) << left.lockIds.size() << " lock files left";
    EXPECT_TRUE(left.tempFiles.empty()) << left.tempFiles.size() << " temporary files left";
    EXPECT_TRUE(left.others.empty());
    // Workers end done (0) or stopped (1); tools done or ended by their worker's group signal.
    const int normal = workers.Count("worker exit 0") + workers.Count("worker exit 1") +
                       workers.Count("tool exit 0") + workers.Count("tool signal 15");
    EXPECT_EQ(workers.Total(), normal) << "every worker and tool must end normally";
    EXPECT_FALSE(OrphanReaper::HasChildren()) << "a worker or tool is left";
}

}  // namespace
}  // namespace reliability
