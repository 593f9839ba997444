// A flood of "start" requests from one user: at most ZUVO_WORKER_CAP (16 by
// default) of its workers run at once, the starts beyond the cap fail the way
// a failed fork does, and every other user keeps working meanwhile.
#include "orphan_reaper.h"
#include "proc_scan.h"
#include "site.h"
#include "store_scan.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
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

pid_t WorkerOf(const Site& site, const std::string& id) {
    Json::Value record;
    ReadRecordFile(site.RecordPath("nobody", id), &record);
    return RecordedPid(record);
}

// Starts the file and polls until it finishes; its digest, or empty.
std::string DigestThroughTheModule(const Site& site, const std::string& user,
                                   const std::string& file) {
    const std::string id = site.Start(user, file);
    const auto deadline = Clock::now() + 60s;
    while (!id.empty() && Clock::now() < deadline) {
        const Answer status = site.Status(user, id);
        if (status.data().get("finished", false).asBool()) {
            return status.data().get("md5", "").asString();
        }
        std::this_thread::sleep_for(5ms);
    }
    return "";
}

TEST(StartFlood, OneUserIsCappedWhileOthersKeepWorking) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: requests switch to nobody, daemon and bin";
    }
    unsetenv("ZUVO_WORKER_CAP");
    Site site({"nobody", "daemon", "bin"});
    site.MakeFifo("never.fifo");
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
            while (next.fetch_add(1) < kFloodStarts) {
                Answer answer = site.Request("nobody", "start", {"file_path=/files/never.fifo"});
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
            peakProcesses = std::max(peakProcesses.load(), testproc::DescendantsOf(getpid()).size());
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
    int refused = 0;
    for (const Answer& answer : answers) {
        if (answer.code() == 0) {
            ids.push_back(answer.data()["taskid"].asString());
        } else if (answer.code() == 401 &&
                   answer.err.find("Failed to fork calcMD5.") != std::string::npos) {
            ++refused;
        } else {
            ADD_FAILURE() << "unexpected answer: " << answer.out << answer.err;
        }
    }
    EXPECT_EQ(static_cast<int>(ids.size()), kDefaultCap);
    EXPECT_EQ(refused, kFloodStarts - kDefaultCap);
    EXPECT_EQ(othersRight, kRoundsPerOtherUser * static_cast<int>(std::size(kOtherUsers)))
        << "other users must get their digests throughout";
    int running = 0;
    for (const std::string& id : ids) {
        running += OrphanReaper::HasEnded(WorkerOf(site, id)) ? 0 : 1;
    }
    EXPECT_EQ(running, kDefaultCap);
    // The capped workers and their tools, a few requests and the other users' work.
    EXPECT_LE(peakProcesses.load(), static_cast<std::size_t>(2 * kDefaultCap + 2 * kFloodThreads));
    std::cout << "flood of " << kFloodStarts << " starts: " << ids.size() << " started, " << refused
              << " refused; peak processes below the test " << peakProcesses.load() << "\n";

    ASSERT_FALSE(ids.empty());
    const pid_t victim = WorkerOf(site, ids.front());
    kill(victim, SIGKILL);
    EXPECT_EQ(DescribeStatus(reaper.WaitFor(victim, 30s)), "signal 9");
    const Answer replacement = site.Request("nobody", "start", {"file_path=/files/never.fifo"});
    EXPECT_EQ(replacement.code(), 0)
        << "a killed worker's slot must be free at once: " << replacement.out;
    if (replacement.code() == 0) {
        ids.push_back(replacement.data()["taskid"].asString());
    }
    EXPECT_EQ(site.Request("nobody", "start", {"file_path=/files/never.fifo"}).code(), 401);
    // Refused starts leave no records, so the store stays small and every start sweeps it
    // whole: the task of the killed worker is gone, and a stop of it has nothing to do.
    EXPECT_EQ(ReadRecordFile(site.RecordPath("nobody", ids.front())), RecordState::Absent);

    for (const std::string& id : ids) {
        const pid_t worker = id == ids.front() ? victim : WorkerOf(site, id);
        EXPECT_EQ(site.Request("nobody", "stop", {"taskid=" + id}).code(), 0);
        EXPECT_EQ(ReadRecordFile(site.RecordPath("nobody", id)), RecordState::Absent);
        if (worker != victim) {
            EXPECT_EQ(DescribeStatus(reaper.WaitFor(worker, 30s)), "exit 1");
        }
    }
    EXPECT_EQ(DigestThroughTheModule(site, "nobody", "other.bin"), digest)
        << "stopped workers must give their slots back";

    const auto deadline = Clock::now() + 30s;
    while (OrphanReaper::HasChildren() && Clock::now() < deadline) {
        reaper.CollectEnded();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(OrphanReaper::HasChildren()) << "a worker or tool is left";

    // Nobody was given the task id of a refused start, so it leaves no record behind.
    int withoutData = 0;
    for (const std::string& id : ListTaskFolder(site.TaskFolder("nobody")).recordIds) {
        Json::Value record;
        ReadRecordFile(site.RecordPath("nobody", id), &record);
        withoutData += HasData(record) ? 0 : 1;
    }
    EXPECT_EQ(withoutData, 0);
}

}  // namespace
}  // namespace reliability
