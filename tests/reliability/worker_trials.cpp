/*
 * Provides the steps for trials that signal a worker at a random moment and then examine what is
 * left. StartOn yields a Target, SignalAfter notes its phase and sends the signal, and
 * AwaitGroupEmpty, HoldsRightDigest and ExpectOnlyWitnessRecordsLeft judge the outcome. The delays
 * come from one generator seeded in SetUp, so replaying a seed repeats them only while the draws
 * keep their order.
 */
#include "worker_trials.h"

#include "proc_scan.h"
#include "store_scan.h"
#include "wait_until.h"
#include "worker_phase.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <thread>

namespace reliability {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct SampleFile {
    const char* name;
    std::size_t size;
};

// A shift by 20 counts in MiB: 48 << 20 is 50331648 bytes.
const SampleFile kFiles[] = {
    {"empty.bin", 0},        {"tiny.bin", 1024},    {"small.bin", 64 * 1024},
    {"medium.bin", 2 << 20}, {"big.bin", 16 << 20}, {"update.bin", 8 << 20},
    {"large.bin", 48 << 20},
};

}  // namespace

void WorkerTrials::SetUp() {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: every request switches to the user nobody";
    }
    // A sibling tool that died would otherwise end the test at the next feed.
    signal(SIGPIPE, SIG_IGN);
    random_.seed(TrialSeed());
    site_ = std::make_unique<Site>(std::vector<std::string>{kUser});
    reaper_ = std::make_unique<OrphanReaper>();
    for (const SampleFile& file : kFiles) {
        digests_[file.name] = ReferenceMd5(site_->MakeFile(file.name, file.size));
    }
    site_->MakeFifo("trial.fifo");
    witnesses_ = std::make_unique<WitnessTasks>(*site_, *reaper_, kUser);
}

// The witnesses hold references to the site and the reaper, so they go first. After a skipped
// SetUp the pointers are null and reset does nothing.
void WorkerTrials::TearDown() {
    witnesses_.reset();
    reaper_.reset();
    site_.reset();
}

std::string WorkerTrials::LockPath(const std::string& id) const {
    return site_->TaskFolder(kUser) + "/" + id + ".lock";
}

// The caller owns the descriptor, and closing it releases the lock; -1 means there was no file to
// open. O_CLOEXEC keeps a program executed meanwhile from inheriting the descriptor and holding
// the lock longer.
int WorkerTrials::HoldRecordLock(const std::string& id) const {
    const int fd = open(LockPath(id).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << "no lock file for task " << id;
    if (fd >= 0) {
        EXPECT_EQ(flock(fd, LOCK_EX), 0);
    }
    return fd;
}

// When the record cannot be read, the worker stays -1 and the expectation fails, but the Target is
// still returned.
Target WorkerTrials::StartOn(const std::string& file) {
    Target target;
    target.file = file;
    target.id = site_->Start(kUser, file);
    Json::Value record;
    ReadRecordFile(RecordPath(target.id), &record);
    target.worker = RecordedPid(record);
    EXPECT_GT(target.worker, 0) << "start of " << file << " gave no worker";
    return target;
}

std::chrono::microseconds WorkerTrials::UniformDelay(std::chrono::microseconds upTo) {
    return std::chrono::microseconds(std::uniform_int_distribution<long>(0, upTo.count())(random_));
}

// The exponent is drawn evenly, not the delay: from 100 to 100000 microseconds, a third of the
// draws fall below 1000. The lower bound must be above zero, since the logarithm of zero is not
// finite.
std::chrono::microseconds WorkerTrials::LogUniformDelay(std::chrono::microseconds from,
                                                        std::chrono::microseconds to) {
    std::uniform_real_distribution<double> exponent(std::log(static_cast<double>(from.count())),
                                                    std::log(static_cast<double>(to.count())));
    return std::chrono::microseconds(static_cast<long>(std::exp(exponent(random_))));
}

void WorkerTrials::SignalAfter(Target& target, std::chrono::microseconds delay, int signo) {
    std::this_thread::sleep_for(delay);
    // The worker is this process's child, so its pid cannot be reused before it is collected.
    if (OrphanReaper::HasEnded(target.worker)) {
        target.phase = "ended before the signal";
        return;
    }
    // The phase is read before the signal, which may end the worker. If the worker ends by itself
    // in between, the signal reaches a zombie and has no effect, yet the trial counts as
    // signalled.
    target.phase = WorkerPhase(target.worker, RecordPath(target.id));
    kill(target.worker, signo);
    target.signalled = true;
    phases_.Add(target.phase);
}

void WorkerTrials::AwaitBlockedOnRecordLock(pid_t worker) {
    testkit::WaitUntil(
        [&] { return !testkit::ChildRuns(worker) || OrphanReaper::HasEnded(worker); }, 30s, 200us);
    // Where the kernel does not say where a process sleeps, the wait is all there is.
    testkit::WaitUntil([&] { return testkit::Wchan(worker).find("lock") != std::string::npos; },
                       50ms, 100us);
}

bool WorkerTrials::AwaitGroupEmpty(pid_t group) {
    return testkit::WaitUntil(
        [&] {
            // Collecting on each poll keeps ended children from lingering as zombies while the
            // group is checked.
            reaper_->CollectEnded();
            return !testkit::GroupRuns(group);
        },
        10s, 1ms);
}

// A finished record without an md5 compares as an empty string. digests_.at throws for a name that
// has no entry, and SetUp enters none for trial.fifo.
bool WorkerTrials::HoldsRightDigest(const Target& target) const {
    Json::Value record;
    return ReadRecordFile(RecordPath(target.id), &record) == RecordState::Whole &&
           record["finished"].asBool() &&
           record["properties"]["data"].get("md5", "").asString() == digests_.at(target.file);
}

FolderContents WorkerTrials::ExpectOnlyWitnessRecordsLeft() const {
    FolderContents left = ListTaskFolder(site_->TaskFolder(kUser));
    std::vector<std::string> expected = witnesses_->Ids();
    std::vector<std::string> records = left.recordIds;
    // Both lists are sorted because Ids puts the sibling first and the folder listing has no fixed
    // order.
    std::sort(expected.begin(), expected.end());
    std::sort(records.begin(), records.end());
    EXPECT_EQ(records, expected) << "only the witnesses' records may be left";
    return left;
}

}  // namespace reliability
