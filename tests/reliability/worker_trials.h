// The stage for signal trials on real workers: a site served to "nobody",
// sample files with their reference digests, witness tasks beside the trials,
// and this process as the subreaper that collects every worker.
#pragma once

#include "orphan_reaper.h"
#include "site.h"
#include "store_scan.h"
#include "tally.h"
#include "witness_tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>

namespace reliability {

// One worker under trial.
struct Target {
    std::string id;
    std::string file;
    pid_t worker = -1;
    bool signalled = false;
    std::string phase;
};

class WorkerTrials : public ::testing::Test {
protected:
    static constexpr const char* kUser = "nobody";

    void SetUp() override;
    void TearDown() override;

    std::string LockPath(const std::string& id) const;
    std::string RecordPath(const std::string& id) const { return site_->RecordPath(kUser, id); }
    // A held writer lock of the record, taken as any writer of the store takes it.
    int HoldRecordLock(const std::string& id) const;
    // "start" of the file; its worker's pid comes from the record.
    Target StartOn(const std::string& file);

    std::chrono::microseconds UniformDelay(std::chrono::microseconds upTo);
    // Spread evenly over the orders of magnitude, so that early moments get their share.
    std::chrono::microseconds LogUniformDelay(std::chrono::microseconds from,
                                              std::chrono::microseconds to);
    // Sleeps, notes the worker's phase and signals it, unless it has ended already.
    void SignalAfter(Target& target, std::chrono::microseconds delay, int signo);
    // Returns once the worker, its tool done, waits for the record lock the test holds.
    void AwaitBlockedOnRecordLock(pid_t worker);
    // Whether every process of the group ended within a generous limit.
    bool AwaitGroupEmpty(pid_t group);
    // Whether a finished record holds the file's reference digest.
    bool HoldsRightDigest(const Target& target) const;
    // Lists the user's task folder and checks that only the witnesses' records are left.
    FolderContents ExpectOnlyWitnessRecordsLeft() const;

    std::unique_ptr<Site> site_;
    std::unique_ptr<OrphanReaper> reaper_;
    std::unique_ptr<WitnessTasks> witnesses_;
    std::mt19937 random_;
    std::map<std::string, std::string> digests_;  // sample file name -> md5
    Tally phases_;                                // of each worker signalled while alive
};

}  // namespace reliability
