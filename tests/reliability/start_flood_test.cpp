// A flood of "start" requests from one user: at most ZUVO_WORKER_CAP (16 by
// default) of its workers run at once, the starts beyond the cap queue and
// say so, a killed worker's slot goes to a queued one, and every other user
// keeps working meanwhile.
#include "held_fifo.h"
#include "orphan_reaper.h"
#include "proc_scan.h"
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
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace reliability {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultCap = 16;
constexpr int kFloodStarts = 64;
constexpr int kFloodThreads = 8;
constexpr int kRoundsPerOtherUser = 3;
const char* const kOtherUsers[] = {"daemon", "bin"};

// Starts the file and polls until it finishes; its digest, or empty.
std::string DigestThroughTheModule(const Site& site, const std::string& user,
                                   const std::string& file) {
    const std::string id = site.Start(user, file);
    return id.empty() ? "" : AwaitFinished(site, user, id, 60s).md5;
}

// The flood's tasks that say they are queued, and those whose tool runs.
struct QueueCount {
    int queued = 0;
    int running = 0;
};

QueueCount CountQueue(const Site& site, const std::vector<std::string>& ids) {
    QueueCount count;
    for (const std::string& id : ids) {
        const Answer status = site.Status("nobody", id);
        if (SaysQueued(status)) {
            ++count.queued;
        } else if (status.code() == 0) {
            ++count.running;
        }
    }
    return count;
}

// Waits until the flood's queue settles at the expected shape.
QueueCount AwaitQueue(const Site& site, const std::vector<std::string>& ids, int queued) {
    QueueCount count;
    testkit::WaitUntil(
        [&] {
            count = CountQueue(site, ids);
            return count.queued == queued && ToolsRunning() == kDefaultCap;
        },
        60s, 20ms);
    return count;
}

TEST(StartFlood, OneUserQueuesBeyondItsCapWhileOthersKeepWorking) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: requests switch to nobody, daemon and bin";
    }
    unsetenv("ZUVO_WORKER_CAP");
    Site site({"nobody", "daemon", "bin"});
    // Room on the machine beside the user's cap, so that only the user's cap holds its flood.
    site.UseTurnBroker(kDefaultCap + 4);
    // A FIFO for each start, its tool waiting on it: every worker that has its turn keeps it.
    std::vector<std::unique_ptr<testkit::HeldFifo>> fifos;
    for (int i = 0; i < kFloodStarts; ++i) {
        fifos.push_back(std::make_unique<testkit::HeldFifo>(site.ShareDir() + "/held-" +
                                                            std::to_string(i) + ".fifo"));
    }
    const std::string digest = ReferenceMd5(site.MakeFile("other.bin", 1 << 20));
    OrphanReaper reaper;

    std::atomic<int> next{0};
    std::atomic<bool> flooding{true};
    std::atomic<std::size_t> peakProcesses{0};
    std::mutex answersMutex;
    std::vector<Answer> answers;
    std::vector<std::thread> threads;
    for (int t = 0; t < kFloodThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = next.fetch_add(1); i < kFloodStarts; i = next.fetch_add(1)) {
                Answer answer = site.Request(
                    "nobody", "start", {"file_path=/files/held-" + std::to_string(i) + ".fifo"});
                std::lock_guard<std::mutex> lock(answersMutex);
                answers.push_back(std::move(answer));
            }
        });
    }
    int othersRight = 0;
    std::thread others([&] {
        for (int round = 0; round < kRoundsPerOtherUser; ++round) {
            for (const char* user : kOtherUsers) {
                othersRight += DigestThroughTheModule(site, user, "other.bin") == digest ? 1 : 0;
            }
        }
    });
    std::thread sampler([&] {
        while (flooding) {
            peakProcesses = std::max(peakProcesses.load(), testkit::DescendantsOf(getpid()).size());
            std::this_thread::sleep_for(5ms);
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    others.join();
    flooding = false;
    sampler.join();

    std::vector<std::string> ids;
    for (const Answer& answer : answers) {
        if (answer.code() == 0) {
            ids.push_back(answer.data()["taskid"].asString());
        } else {
            ADD_FAILURE() << "a start below the limit must queue, not fail: " << answer.run.out
                          << answer.run.err;
        }
    }
    EXPECT_EQ(static_cast<int>(ids.size()), kFloodStarts);
    EXPECT_EQ(othersRight, kRoundsPerOtherUser * static_cast<int>(std::size(kOtherUsers)))
        << "other users must get their digests throughout";
    const QueueCount settled = AwaitQueue(site, ids, kFloodStarts - kDefaultCap);
    EXPECT_EQ(settled.queued, kFloodStarts - kDefaultCap);
    EXPECT_EQ(settled.running, kDefaultCap);
    EXPECT_EQ(ToolsRunning(), kDefaultCap);
    // Every worker, the running ones' tools, a few requests and the other users' work.
    EXPECT_LE(peakProcesses.load(),
              static_cast<std::size_t>(kFloodStarts + kDefaultCap + 2 * kFloodThreads));
    std::cout << "flood of " << kFloodStarts << " starts: " << settled.running << " running, "
              << settled.queued << " queued; peak processes below the test " << peakProcesses.load()
              << "\n";

    // A SIGKILLed running worker's slot goes to a queued one.
    pid_t victim = -1;
    std::string victimId;
    for (const std::string& id : ids) {
        if (victim < 0 && !SaysQueued(site.Status("nobody", id))) {
            victim = testkit::WorkerPid(site.TaskRoot(), "nobody", id);
            victimId = id;
        }
    }
    ASSERT_GT(victim, 0);
    kill(victim, SIGKILL);
    EXPECT_EQ(DescribeStatus(reaper.WaitFor(victim, 30s)), "signal 9");
    const QueueCount afterKill = AwaitQueue(site, ids, kFloodStarts - kDefaultCap - 1);
    EXPECT_EQ(afterKill.queued, kFloodStarts - kDefaultCap - 1)
        << "a killed worker's slot must go to a queued one";
    EXPECT_EQ(ToolsRunning(), kDefaultCap);

    for (const std::string& id : ids) {
        const pid_t worker = testkit::WorkerPid(site.TaskRoot(), "nobody", id);
        const int stopped = site.Request("nobody", "stop", {"taskid=" + id}).code();
        if (id == victimId) {
            // Gone already: removed by a status's clean-up (0), or it can no longer be terminated.
            EXPECT_TRUE(stopped == 0 || stopped == 401) << stopped;
        } else {
            EXPECT_EQ(stopped, 0);
        }
        EXPECT_EQ(ReadRecordFile(site.RecordPath("nobody", id)), RecordState::Absent);
        if (id != victimId) {
            EXPECT_EQ(DescribeStatus(reaper.WaitFor(worker, 30s)), "exit 1");
        }
    }
    EXPECT_EQ(DigestThroughTheModule(site, "nobody", "other.bin"), digest)
        << "stopped workers must give their slots back";

    EXPECT_TRUE(reaper.AwaitNoChildren(30s)) << "a worker or tool is left";
    EXPECT_EQ(ListTaskFolder(site.TaskFolder("nobody")).recordIds.size(), 1u)
        << "only the last digest's finished task may be left";
}

}  // namespace
}  // namespace reliability
