// Bursts of starts beyond the caps queue instead of failing: every digest is
// right, a queued task stops at once, a killed worker's slot goes to the next
// in line, and only the hard limit of one user's workers refuses a start.
#include "held_fifo.h"
#include "orphan_reaper.h"
#include "queue_watch.h"
#include "site.h"
#include "store_scan.h"
#include "task_record.h"
#include "wait_until.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace reliability {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The mixed burst deals its jobs to these users in turn, and SetUp hands the same list to the
// site.
const std::vector<std::string> kUsers = {"nobody", "daemon", "bin", "sys"};
constexpr int kSampleFiles = 8;
constexpr int kThreads = 8;

// One start and what came of it. RunBurst fills started in its first pass and outcome in its
// second; outcome stays empty when the start gave no task id.
struct Job {
    std::string user;
    std::string file;
    Answer started;
    Outcome outcome;
};

class QueuedWorkers : public ::testing::Test {
protected:
    // The skip returns before anything is made, so both pointers stay null and TearDown has
    // nothing to release.
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: requests switch to " << kUsers.size() << " users";
        }
        site_ = std::make_unique<Site>(kUsers);
        for (int i = 0; i < kSampleFiles; ++i) {
            const std::string name = "sample-" + std::to_string(i) + ".bin";
            // The expected digests are worked out before any task starts and are kept by file
            // name, which is how the checks look them up.
            digests_[name] = ReferenceMd5(site_->MakeFile(name, 16 * 1024, i + 1));
        }
        site_->MakeFifo("never.fifo");
        reaper_ = std::make_unique<OrphanReaper>();
    }

    void TearDown() override {
        reaper_.reset();
        site_.reset();
    }

    // Runs fn(job) for every job on a few threads at once.
    static void InParallel(std::vector<Job>& jobs, const std::function<void(Job&)>& fn) {
        // The shared counter hands out each index once, so no two threads touch the same job and
        // the vector needs no lock. Each thread stops at its first index past the end: with 200
        // jobs and 8 threads the counter ends at 208.
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (std::size_t i = next++; i < jobs.size(); i = next++) {
                    fn(jobs[i]);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    }

    // Starts every job at once, then follows each to its end; the peak of tools seen running.
    int RunBurst(std::vector<Job>& jobs) {
        // The sampler runs through both passes. It looks about every 2 ms, so the peak is the
        // highest count it saw, and a shorter overlap can escape it.
        std::atomic<bool> running{true};
        std::atomic<int> peakTools{0};
        std::thread sampler([&] {
            while (running) {
                // Only this thread writes the peak, so reading and storing it in two steps loses
                // nothing.
                peakTools = std::max(peakTools.load(), ToolsRunning());
                std::this_thread::sleep_for(2ms);
            }
        });
        InParallel(jobs, [this](Job& job) {
            job.started = site_->Request(job.user, "start", {"file_path=/files/" + job.file});
        });
        // InParallel joins its threads, so this pass begins only when every start has been
        // answered and the whole burst is in.
        InParallel(jobs, [this](Job& job) {
            const std::string id = job.started.data().get("taskid", "").asString();
            if (!id.empty()) {
                job.outcome = AwaitFinished(*site_, job.user, id);
            }
        });
        // The flag must fall before the join, or the sampler would never end.
        running = false;
        sampler.join();
        return peakTools;
    }

    void ExpectEveryDigestRight(const std::vector<Job>& jobs, const std::string& burst) {
        int queued = 0;
        for (const Job& job : jobs) {
            EXPECT_EQ(job.started.code(), 0)
                << burst << ": " << job.started.run.out << job.started.run.err;
            // The file must be one that SetUp made: for an unknown name the map would yield an
            // empty string, which equals the md5 of a task that never finished.
            EXPECT_EQ(job.outcome.md5, digests_[job.file])
                << burst << ", " << job.user << " on " << job.file << ": " << job.outcome.last;
            // This count is only printed. A task can be queued and move on between two polls, so
            // no number of them can be demanded.
            queued += job.outcome.queued ? 1 : 0;
        }
        std::cout << burst << ": " << jobs.size() << " digests checked, " << queued
                  << " tasks seen queued\n";
    }

    // A failed start is reported here but does not end the test; the caller then gets an empty id.
    std::string StartOn(const std::string& user, const std::string& file) {
        std::string id = site_->Start(user, file);
        EXPECT_FALSE(id.empty()) << user << " on " << file;
        return id;
    }

    // A stop that must end the worker with status 1 and leave no record.
    void ExpectStoppedAtOnce(const std::string& user, const std::string& id) {
        // The worker's pid is looked up before the stop, because the task's record is expected to
        // be gone afterwards.
        const pid_t worker = testkit::WorkerPid(site_->TaskRoot(), user, id);
        ASSERT_GT(worker, 0) << id;
        const auto before = Clock::now();
        EXPECT_EQ(site_->Request(user, "stop", {"taskid=" + id}).code(), 0);
        EXPECT_EQ(DescribeStatus(reaper_->WaitFor(worker, 10s)), "exit 1") << user << " " << id;
        // The time includes the stop request itself and is only printed; what fails the test is a
        // worker that outlives the 10 s above.
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before);
        std::cout << "stop of a waiting task of " << user << ": worker ended " << took.count()
                  << " ms after the stop began\n";
        EXPECT_EQ(ReadRecordFile(site_->RecordPath(user, id)), RecordState::Absent);
        EXPECT_EQ(site_->Status(user, id).code(), 599);
    }

    void ExpectNothingLeft() {
        EXPECT_TRUE(reaper_->AwaitNoChildren(30s)) << "a worker or tool is left";
    }

    std::unique_ptr<Site> site_;
    std::unique_ptr<OrphanReaper> reaper_;
    std::map<std::string, std::string> digests_;
};

TEST_F(QueuedWorkers, BurstsOfOneUserAndOfFourUsersAllFinishRight) {
    constexpr int kMachineCap = 2;
    // A share of the whole cap lends no turn beyond it, so the cap holds exactly.
    site_->UseTurnBroker(kMachineCap, kMachineCap);
    // Every task of both bursts stays readable until it has been checked.
    site_->SetSetting("ZUVO_TASK_CAP", "1000");
    std::vector<Job> alone;
    for (int i = 0; i < 200; ++i) {
        alone.push_back({"nobody", "sample-" + std::to_string(i % kSampleFiles) + ".bin", {}, {}});
    }
    // RunBurst also fills the jobs, so it has to run before their digests are checked.
    EXPECT_LE(RunBurst(alone), kMachineCap) << "tools beyond the machine cap ran";
    ExpectEveryDigestRight(alone, "200 starts of one user");

    std::vector<Job> together;
    // Job i goes to user i % 4 with file i % 8, so each user gets 50 jobs on two files: nobody,
    // for one, has sample-0 and sample-4.
    for (int i = 0; i < 200; ++i) {
        together.push_back({kUsers[i % kUsers.size()],
                            "sample-" + std::to_string(i % kSampleFiles) + ".bin",
                            {},
                            {}});
    }
    EXPECT_LE(RunBurst(together), kMachineCap) << "tools beyond the machine cap ran";
    ExpectEveryDigestRight(together, "200 starts of four users at once");
    ExpectNothingLeft();
}

TEST_F(QueuedWorkers, QueuedTasksStopAtOnceAndAKilledWorkersSlotGoesToTheNextInLine) {
    // With a single turn, the task on the held FIFO keeps everyone else waiting.
    site_->UseTurnBroker(1);
    testkit::HeldFifo held(site_->ShareDir() + "/held.fifo");
    const std::string holder = StartOn("nobody", "held.fifo");
    // The result of the wait is not used: the assertion below counts again, and fails both when no
    // tool came and when more than one runs.
    testkit::WaitUntil([] { return ToolsRunning() >= 1; }, 30s, 1ms);
    ASSERT_EQ(ToolsRunning(), 1) << "the holder must have its turn and its tool wait on the FIFO";

    // Every one of them waits for the broker's grant: a stop ends each of them.
    std::vector<std::string> queued;
    for (int i = 0; i < 4; ++i) {
        queued.push_back(StartOn("nobody", "sample-" + std::to_string(i) + ".bin"));
        ASSERT_TRUE(AwaitQueued(*site_, "nobody", queued.back())) << i;
    }
    const std::string daemons = StartOn("daemon", "sample-4.bin");
    ASSERT_TRUE(AwaitQueued(*site_, "daemon", daemons));
    // The stops take one from the middle, then the first, then another user's; the two tasks left
    // must still be waiting after that.
    ExpectStoppedAtOnce("nobody", queued[1]);
    ExpectStoppedAtOnce("nobody", queued[0]);
    ExpectStoppedAtOnce("daemon", daemons);
    EXPECT_TRUE(SaysQueued(site_->Status("nobody", queued[2])));
    EXPECT_TRUE(SaysQueued(site_->Status("nobody", queued[3])));

    const pid_t holderWorker = testkit::WorkerPid(site_->TaskRoot(), "nobody", holder);
    ASSERT_GT(holderWorker, 0);
    // SIGKILL leaves the worker no chance to give its turn back, and this test never releases the
    // FIFO. So the remaining tasks can finish only if the worker's death alone frees the turn.
    kill(holderWorker, SIGKILL);
    EXPECT_EQ(DescribeStatus(reaper_->WaitFor(holderWorker, 30s)), "signal 9");
    // Tasks 0 and 1 were stopped, so only these two still have a digest to deliver; index i was
    // started on sample-i.
    for (int i : {2, 3}) {
        const Outcome outcome = AwaitFinished(*site_, "nobody", queued[i], 30s);
        EXPECT_EQ(outcome.md5, digests_["sample-" + std::to_string(i) + ".bin"]) << outcome.last;
    }
    EXPECT_EQ(site_->Status("nobody", holder).code(), 599);
    ExpectNothingLeft();
}

TEST_F(QueuedWorkers, OnlyTheHardLimitOfOneUsersWorkersRefusesAStart) {
    constexpr int kLimit = 4;
    site_->UseTurnBroker(1);
    site_->SetSetting("ZUVO_WORKER_LIMIT", std::to_string(kLimit));
    std::vector<std::string> ids;
    // Nobody writes to this FIFO, so these workers stay alive and four starts use up the limit of
    // 4; the next start must be refused.
    for (int i = 0; i < kLimit; ++i) {
        ids.push_back(StartOn("nobody", "never.fifo"));
    }
    const Answer refused = site_->Request("nobody", "start", {"file_path=/files/sample-0.bin"});
    EXPECT_EQ(refused.code(), 401) << refused.run.out;
    EXPECT_NE(refused.run.err.find("Failed to fork calcMD5."), std::string::npos)
        << refused.run.err;
    // The machine's one turn is free: a FIFO without a writer holds none.
    const std::string daemons = StartOn("daemon", "sample-1.bin");

    // This returns after the worker's end has been collected, so its place is free for the start
    // below. That start fills the limit again, and the one after it is refused like the first.
    ExpectStoppedAtOnce("nobody", ids.back());
    ids.back() = StartOn("nobody", "never.fifo");
    EXPECT_EQ(site_->Request("nobody", "start", {"file_path=/files/sample-0.bin"}).code(), 401);
    // Nobody was given the task id of a refused start, so it leaves no record behind.
    EXPECT_EQ(ListTaskFolder(site_->TaskFolder("nobody")).recordIds.size(), ids.size());

    // These stops are not followed one by one; the final check waits until all the workers are
    // gone.
    for (const std::string& id : ids) {
        EXPECT_EQ(site_->Request("nobody", "stop", {"taskid=" + id}).code(), 0);
    }
    EXPECT_EQ(AwaitFinished(*site_, "daemon", daemons, 30s).md5, digests_["sample-1.bin"]);
    ExpectNothingLeft();
}

}  // namespace
}  // namespace reliability
