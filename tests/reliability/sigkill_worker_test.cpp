// SIGKILL to real MD5 workers at random moments: nothing in the worker can
// clean up, so the store and its clean-up policy must. The store stays
// readable, "status" stops answering "finished": false, the killed worker's
// tool goes with it, and no other task is touched.
#include "store_scan.h"
#include "worker_trials.h"

#include <signal.h>
#include <unistd.h>

#include <iostream>

namespace reliability {
namespace {

using namespace std::chrono_literals;

constexpr int kRandomTrials = 100;
constexpr int kUpdateTrials = 40;
const char* const kFiles[] = {"trial.fifo", "tiny.bin", "small.bin",
                              "medium.bin", "big.bin",  "large.bin"};

std::string Settlement(const Answer& status) {
    if (status.code() == 599) {
        return "599";
    }
    return status.data().get("finished", false).asBool() ? "finished" : "unfinished";
}

// Each trial starts a task, kills its worker and passes the target to ExpectSettled, which checks
// the process group first, then the store, then what "status" says.
class SigkillWorkers : public WorkerTrials {
protected:
    void ExpectSettled(const Target& target) {
        const std::string status = DescribeStatus(reaper_->WaitFor(target.worker, 60s));
        const std::string context =
            "task " + target.id + " on " + target.file + ", " + target.phase;
        EXPECT_TRUE(AwaitGroupEmpty(target.worker)) << context << ": its tool outlived it";
        // The worker won the race, so there is no kill to judge: its digest must be right, and the
        // task is stopped because the last check of the test expects only witness records.
        if (status == "exit 0") {
            EXPECT_TRUE(HoldsRightDigest(target)) << context;
            site_->Request(kUser, "stop", {"taskid=" + target.id});
            outcomes_.Add(target.signalled ? "finished before the kill landed"
                                           : "finished before the kill was due");
            return;
        }
        EXPECT_EQ(status, "signal 9") << context;

        // All records are read, not just the target's, to show that the kill harmed no neighbour.
        // A record that vanished after the listing would read Absent and fail too.
        const FolderContents contents = ListTaskFolder(site_->TaskFolder(kUser));
        for (const std::string& id : contents.recordIds) {
            EXPECT_EQ(ReadRecordFile(RecordPath(id)), RecordState::Whole)
                << id << " after " << context;
        }
        EXPECT_TRUE(contents.others.empty()) << context;

        // The first status may still find the task unfinished; its clean-up then removes it.
        std::string said;
        bool settled = false;
        // At most two answers are taken. "unfinished" followed by code 599 settles on the second
        // and is tallied as "unfinished then 599"; a first 599 ends the loop at once.
        for (int poll = 0; poll < 2 && !settled; ++poll) {
            const Answer answer = site_->Status(kUser, target.id);
            const bool finished = answer.data().get("finished", false).asBool();
            settled = answer.code() == 599 || finished;
            said += (said.empty() ? "" : " then ") + Settlement(answer);
            // The worker can store its result and still die of the signal before it exits, so a
            // finished answer is valid if its digest is right.
            if (finished) {
                EXPECT_TRUE(HoldsRightDigest(target)) << context;
                site_->Request(kUser, "stop", {"taskid=" + target.id});
            }
        }
        EXPECT_TRUE(settled) << context << ": status said " << said;
        outcomes_.Add("status after the kill: " + said);
    }

    void TrialAtRandom() {
        std::uniform_int_distribution<std::size_t> pick(0, std::size(kFiles) - 1);
        Target target = StartOn(kFiles[pick(random_)]);
        ASSERT_GT(target.worker, 0);
        SignalAfter(target, LogUniformDelay(50us, 60000us), SIGKILL);
        ExpectSettled(target);
    }

    // Lets the worker into its update and kills it a moment later, amid its writes.
    void TrialAmidTheUpdate() {
        Target target = StartOn("update.bin");
        ASSERT_GT(target.worker, 0);
        const int lock = HoldRecordLock(target.id);
        // The lock is released only once the worker is seen blocked on it; released earlier, the
        // delay could run out before the update begins.
        AwaitBlockedOnRecordLock(target.worker);
        close(lock);
        SignalAfter(target, UniformDelay(400us), SIGKILL);
        ExpectSettled(target);
    }

    Tally outcomes_;
};

TEST_F(SigkillWorkers, StatusSettlesAndTheStoreStaysReadable) {
    // Trials 0 to 99 are the random ones, 100 to 139 those amid the update. An ASSERT leaves only
    // the helper it stands in, so HasFatalFailure is what ends the loop.
    for (int trial = 0; trial < kRandomTrials + kUpdateTrials && !HasFatalFailure(); ++trial) {
        witnesses_->Feed();
        if (trial < kRandomTrials) {
            TrialAtRandom();
        } else {
            TrialAmidTheUpdate();
        }
    }
    witnesses_->Verify();
    // An ended process remains a child until it is waited for, so those are collected before
    // HasChildren is asked.
    reaper_->CollectEnded();

    const FolderContents left = ExpectOnlyWitnessRecordsLeft();
    std::cout
        << kRandomTrials << " kills at random moments, " << kUpdateTrials << " amid the update\n"
        << phases_.Report("phase each killed worker was in") << outcomes_.Report("outcomes")
        << "temporary files left by killed writes (the clean-up removes them after a minute): "
        << left.tempFiles.size() << "\n";
    EXPECT_FALSE(OrphanReaper::HasChildren()) << "a worker or tool is left";
}

}  // namespace
}  // namespace reliability
