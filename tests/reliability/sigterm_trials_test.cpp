// SIGTERM to real MD5 workers at random moments of their life, through real
// webapi-host requests as "nobody": each must end with status 1, remove its
// record and leave no process of its group, while the other tasks stay untouched.
#include "first_on_cpu.h"
#include "host_launch.h"
#include "proc_scan.h"
#include "store_scan.h"
#include "wait_until.h"
#include "worker_trials.h"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <iostream>
#include <optional>

namespace reliability {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both a printed label and the key that the top-up loop and the final check count by, so all uses
// must share this one string.
constexpr char kTerminated[] = "ended with status 1, record removed";
constexpr int kRequiredTerminated = 200;
// Random moments are added until this many signals took effect.
constexpr int kTerminatedTarget = 220;
// Bounds the test when few signals take effect: 240 planned trials and 300 more make 540 at most.
constexpr int kMostTopUps = 300;

enum class Moment { WaitingForData, UpdatingRecord, OnFifo, ToolOnLargeFile, AnyMoment };

struct Plan {
    Moment moment;
    const char* name;
    int trials;
};

// AnyMoment must stay last, because the top-up loop takes the name for its extra trials from the
// last entry.
const Plan kPlans[] = {
    {Moment::WaitingForData, "while it waits for its data (the test holds the record lock)", 50},
    {Moment::UpdatingRecord, "while it updates the record (the test holds the record lock)", 50},
    {Moment::OnFifo, "while it waits for a FIFO's writer", 40},
    {Moment::ToolOnLargeFile, "while its tool reads a 48 MB file", 40},
    {Moment::AnyMoment, "at a random moment, files of 0 B to 16 MB", 60},
};

const char* const kAnyMomentFiles[] = {"empty.bin", "tiny.bin", "small.bin", "medium.bin",
                                       "big.bin"};

// Each trial brings a worker to a chosen moment, signals it and lets ExpectOutcome judge the end.
// The two trials that use the record lock launch "start" in the background, since they must act
// before that request has answered; they also check its answer at the end.
class SigtermTrials : public WorkerTrials {
protected:
    // mayFinishFirst: the worker can complete before the signal lands (a regular file).
    void ExpectOutcome(const Target& target, bool mayFinishFirst) {
        const std::string status = DescribeStatus(reaper_->WaitFor(target.worker, 60s));
        // Checked ahead of both branches: a worker that finished normally must leave no tool
        // behind either.
        const bool groupEmpty = AwaitGroupEmpty(target.worker);
        const std::string context =
            "task " + target.id + " on " + target.file + ", " + target.phase;
        EXPECT_TRUE(groupEmpty) << context;
        // Where finishing first is not allowed, "exit 0" falls through to the checks below and
        // fails the first of them.
        if (mayFinishFirst && status == "exit 0") {
            // The signal came after the worker's last safe point: its result stands.
            Json::Value record;
            // Read only to show the record in the failure message.
            ReadRecordFile(RecordPath(target.id), &record);
            EXPECT_TRUE(HoldsRightDigest(target))
                << context << ", record " << record.toStyledString();
            // Finished tasks are stopped here, as the test ends by expecting only the witnesses'
            // records and locks.
            site_->Request(kUser, "stop", {"taskid=" + target.id});
            outcomes_.Add(target.signalled ? "finished before the signal took effect"
                                           : "finished before the signal was due");
            return;
        }
        EXPECT_EQ(status, "exit 1") << context;
        EXPECT_EQ(ReadRecordFile(RecordPath(target.id)), RecordState::Absent) << context;
        // access returns 0 for a file that exists, so any other result is wanted: the lock file
        // must go with the record.
        EXPECT_NE(access(LockPath(target.id).c_str(), F_OK), 0) << context;
        EXPECT_EQ(site_->Status(kUser, target.id).code(), 599) << context;
        outcomes_.Add(kTerminated);
    }

    // The id of the first record lock that appears in the watched folder.
    std::string AwaitNewLock(int watch) {
        const auto deadline = Clock::now() + 10s;
        alignas(inotify_event) char buffer[4096];
        while (Clock::now() < deadline) {
            pollfd entry{watch, POLLIN, 0};
            // The short timeout of 10 ms lets the loop look at its deadline again when no event
            // comes.
            if (poll(&entry, 1, 10) <= 0) {
                continue;
            }
            const ssize_t got = read(watch, buffer, sizeof buffer);
            // One read can return several events of different lengths. A failed read gives -1 and
            // skips the loop.
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                const std::string name = event->len > 0 ? event->name : "";
                // An id of 32 characters and the 5 of ".lock" make 37; other new files in the
                // folder are passed over.
                if (name.size() == 37 && name.compare(32, 5, ".lock") == 0) {
                    return name.substr(0, 32);
                }
                // len counts the padding after the name, so the header size plus len leads exactly
                // to the next event.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        // Empty means that no lock appeared in time; callers must test for it before they build
        // paths from the id.
        return "";
    }

    // The worker of a task whose data is not stored yet: the new session leader among the orphans.
    pid_t AwaitUnrecordedWorker(const std::string& id) {
        pid_t worker = -1;
        testkit::WaitUntil(
            [&] {
                Json::Value record;
                ReadRecordFile(RecordPath(id), &record);
                // A recorded pid is preferred. The process scan below serves only while the record
                // has none.
                if ((worker = RecordedPid(record)) > 0) {
                    return true;
                }
                for (const testkit::ProcEntry& e : testkit::ListProcesses()) {
                    // Matches a live session leader whose parent is this test. A worker still
                    // under another parent is not matched yet, and the next poll looks again; the
                    // witnesses' own worker would otherwise be mistaken for it.
                    if (e.ppid == getpid() && e.sid == e.pid && e.state != 'Z' &&
                        e.pid != witnesses_->SiblingWorker()) {
                        worker = e.pid;
                        return true;
                    }
                }
                return false;
            },
            10s, 100us);
        // After a timeout this is the last recorded value, which is not above zero, so the
        // caller's ASSERT_GT catches it.
        return worker;
    }

    // The caller owns what is in here: it must close the lock if one was taken, and wait for the
    // host through ExpectStartAnswered.
    struct BackgroundStart {
        LaunchedHost host;
        std::string id;
        int lock = -1;
    };

    // "start" in the background, its task known as soon as its record lock appears.
    // lockAtOnce: the test holds that lock before the request can store the task's data.
    BackgroundStart LaunchStart(const std::string& file, bool lockAtOnce) {
        BackgroundStart started;
        // The watch has to be in place before the launch, or the lock file could be created
        // unseen.
        const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (inotify_add_watch(watch, site_->TaskFolder(kUser).c_str(), IN_CREATE) < 0) {
            ADD_FAILURE() << "cannot watch the task folder";
            close(watch);
            return started;
        }
        {
            // Exists only from just before the launch until the lock is held, the stretch in which
            // the test races the request; the inner block ends it there.
            std::optional<FirstOnCpu> first;
            if (lockAtOnce) {
                first.emplace();
            }
            started.host = LaunchHost(site_->HostArgs(kUser, "start", {"file_path=/files/" + file}),
                                      site_->Settings(), site_->ScratchPath("background-host"));
            started.id = AwaitNewLock(watch);
            if (lockAtOnce && !started.id.empty()) {
                started.lock = HoldRecordLock(started.id);
            }
        }
        close(watch);
        EXPECT_FALSE(started.id.empty()) << "the start never created its task";
        return started;
    }

    // Call this after the record lock is released, since the request may be waiting for that same
    // lock.
    void ExpectStartAnswered(const BackgroundStart& started) {
        EXPECT_EQ(DescribeStatus(reaper_->WaitFor(started.host.pid, 60s)), "exit 0");
        // The request answers its task id, or 401 when the worker removed the task first.
        Answer answer;
        answer.envelope = ParseEnvelope(FileBytes(started.host.outPath));
        EXPECT_TRUE(answer.code() == 0 || answer.code() == 401)
            << FileBytes(started.host.outPath) << FileBytes(started.host.errPath);
    }

    void TrialWaitingForData() {
        const BackgroundStart started = LaunchStart("small.bin", true);
        ASSERT_FALSE(started.id.empty());
        Target target;
        target.file = "small.bin";
        target.id = started.id;
        Json::Value record;
        ReadRecordFile(RecordPath(target.id), &record);
        // Data already present means the request stored it before the test got the lock. The trial
        // goes on as an ordinary one on a regular file, so the worker may then finish first.
        const bool missed = HasData(record);
        if (missed) {
            windowMisses_.Add("waiting for its data");
        }
        target.worker = AwaitUnrecordedWorker(target.id);
        ASSERT_GT(target.worker, 0);
        // Sent with the lock still held, so that the data cannot arrive before the signal does.
        SignalAfter(target, UniformDelay(3000us), SIGTERM);
        // Must come before ExpectOutcome: with the lock still held, the request and the worker
        // could both be stuck while the test waits for them.
        close(started.lock);
        ExpectOutcome(target, missed);
        ExpectStartAnswered(started);
    }

    void TrialUpdatingRecord() {
        const BackgroundStart started = LaunchStart("update.bin", false);
        ASSERT_FALSE(started.id.empty());
        Target target;
        target.file = "update.bin";
        target.id = started.id;
        // Taken once the data is stored, without waiting for the request to end.
        testkit::WaitUntil(
            [&] {
                Json::Value record;
                ReadRecordFile(RecordPath(target.id), &record);
                return (target.worker = RecordedPid(record)) > 0;
            },
            10s, 100us);
        ASSERT_GT(target.worker, 0);
        // Holding it stops the worker at its update, after the tool has finished.
        const int lock = HoldRecordLock(target.id);
        // Read again under the lock, because the worker may have completed its update between the
        // pid's appearance and the lock being taken.
        Json::Value record;
        ReadRecordFile(RecordPath(target.id), &record);
        if (record["finished"].asBool()) {
            close(lock);
            windowMisses_.Add("updating the record");
            // Set by hand, as this path sends no signal.
            target.phase = "finished before the test held the lock";
            ExpectOutcome(target, true);
            ExpectStartAnswered(started);
            return;
        }
        AwaitBlockedOnRecordLock(target.worker);
        // The worker is known to be blocked at this point and the lock is released only after the
        // signal, so it cannot have written its result: finishing first is not accepted.
        SignalAfter(target, UniformDelay(2000us), SIGTERM);
        close(lock);
        ExpectOutcome(target, false);
        ExpectStartAnswered(started);
    }

    // The regular flag becomes mayFinishFirst. A FIFO without a writer gives the tool nothing to
    // finish on, so "exit 0" there is an error.
    void TrialOnFile(const std::string& file, std::chrono::microseconds delay, bool regular) {
        Target target = StartOn(file);
        ASSERT_GT(target.worker, 0);
        SignalAfter(target, delay, SIGTERM);
        ExpectOutcome(target, regular);
    }

    void RunTrial(Moment moment, std::chrono::microseconds largeLife) {
        witnesses_->Feed();
        switch (moment) {
            case Moment::WaitingForData:
                TrialWaitingForData();
                break;
            case Moment::UpdatingRecord:
                TrialUpdatingRecord();
                break;
            case Moment::OnFifo:
                TrialOnFile("trial.fifo", UniformDelay(15000us), false);
                break;
            case Moment::ToolOnLargeFile:
                // Delays run up to the whole measured life, so some signals come too late; that is
                // why finishing first is allowed.
                TrialOnFile("large.bin", UniformDelay(largeLife), true);
                break;
            case Moment::AnyMoment: {
                std::uniform_int_distribution<std::size_t> pick(0, std::size(kAnyMomentFiles) - 1);
                TrialOnFile(kAnyMomentFiles[pick(random_)], LogUniformDelay(50us, 40000us), true);
                break;
            }
        }
    }

    // How long a worker on the large file lives, to spread the signals over its life.
    std::chrono::microseconds LargeFileLife() {
        // The clock starts before the request, so the figure includes the time "start" itself
        // takes and is somewhat longer than the worker's life.
        const auto begin = Clock::now();
        Target target = StartOn("large.bin");
        reaper_->WaitFor(target.worker, 60s);
        const auto life =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin);
        site_->Request(kUser, "stop", {"taskid=" + target.id});
        return life;
    }

    Tally outcomes_;
    Tally windowMisses_;  // trials that meant to catch a window but came too late
};

TEST_F(SigtermTrials, WorkerEndsWithStatusOneAndRemovesItsTaskWheneverItIsSignalled) {
    // Measured once, before any trial, because the large-file trials draw their delays from it.
    const std::chrono::microseconds largeLife = LargeFileLife();
    std::cout << "a worker on large.bin lives " << largeLife.count() / 1000 << " ms\n";
    Tally trials;
    for (const Plan& plan : kPlans) {
        for (int trial = 0; trial < plan.trials && !HasFatalFailure(); ++trial) {
            RunTrial(plan.moment, largeLife);
            trials.Add(plan.name);
        }
    }
    // Late signals do not count towards the target. If the 240 planned trials gave 190
    // terminations, random trials would go on until 30 more had taken effect or the limit was
    // reached.
    for (int extra = 0; outcomes_.Count(kTerminated) < kTerminatedTarget && extra < kMostTopUps &&
                        !HasFatalFailure();
         ++extra) {
        RunTrial(Moment::AnyMoment, largeLife);
        trials.Add(kPlans[std::size(kPlans) - 1].name);
    }
    witnesses_->Verify();
    reaper_->CollectEnded();

    std::cout << trials.Report("trials") << phases_.Report("phase each signalled worker was in")
              << outcomes_.Report("outcomes") << windowMisses_.Report("windows missed");
    EXPECT_GE(outcomes_.Count(kTerminated), kRequiredTerminated) << "too few signals took effect";
    // These phase checks keep the test from passing when its signals never met the moments it is
    // about.
    EXPECT_GT(phases_.Count("waiting for its data"), 0);
    EXPECT_GT(phases_.Count("waiting for the record lock to update"), 0)
        << "(the phase is read from /proc/PID/wchan)";
    // The worker may be seen either blocked or running while its tool works, so the two phases are
    // added together.
    EXPECT_GT(
        phases_.Count("reading while the tool runs") + phases_.Count("running while the tool runs"),
        0);

    const FolderContents left = ExpectOnlyWitnessRecordsLeft();
    // Each witness keeps one lock file; a higher count means that a signalled or stopped task left
    // its own behind.
    EXPECT_EQ(left.lockIds.size(), witnesses_->Ids().size());
    // front() is evaluated only when the check fails, which means that the list is not empty.
    EXPECT_TRUE(left.others.empty())
        << left.others.size() << " stray files, first " << left.others.front();
    EXPECT_FALSE(OrphanReaper::HasChildren()) << "a worker or tool is left";
}

}  // namespace
}  // namespace reliability
