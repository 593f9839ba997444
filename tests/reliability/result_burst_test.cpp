// A burst of starts from one user: however many of its tasks finished before,
// every result stays readable for its grace period.
#include "orphan_reaper.h"
#include "site.h"
#include "store_scan.h"
#include "wait_until.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace reliability {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kBurstStarts = 300;
constexpr int kBurstThreads = 8;

TEST(ResultBurst, EveryResultIsReadableAfterAllHaveFinished) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root: requests switch to nobody";
    }
    unsetenv("ZUVO_TASK_CAP");
    unsetenv("ZUVO_TASK_GRACE_SECONDS");
    Site site({"nobody"});
    // The burst is about the store, not the worker cap.
    site.SetSetting("ZUVO_WORKER_CAP", "1024");
    std::vector<std::string> digests;
    for (int i = 0; i < kBurstStarts; ++i) {
        digests.push_back(ReferenceMd5(site.MakeFile("tiny-" + std::to_string(i), 16, i + 1)));
    }
    OrphanReaper reaper;

    std::vector<std::string> ids(kBurstStarts);
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kBurstThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = next.fetch_add(1); i < kBurstStarts; i = next.fetch_add(1)) {
                ids[i] = site.Start("nobody", "tiny-" + std::to_string(i));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }

    // Read from outside, so that no status marks a result read before all are done.
    const auto deadline = Clock::now() + 120s;
    for (const std::string& id : ids) {
        ASSERT_FALSE(id.empty()) << "a start of the burst failed";
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        testkit::WaitUntil(
            [&] {
                Json::Value record;
                return ReadRecordFile(site.RecordPath("nobody", id), &record) !=
                           RecordState::Whole ||
                       record["finished"].asBool();
            },
            left, 5ms);
    }
    site.Sweep("nobody");

    int readable = 0;
    for (int i = 0; i < kBurstStarts; ++i) {
        const Answer status = site.Status("nobody", ids[i]);
        const bool right = status.data().get("finished", false).asBool() &&
                           status.data().get("md5", "").asString() == digests[i];
        EXPECT_TRUE(right) << "task " << i << ": " << status.run.out;
        readable += right ? 1 : 0;
    }
    EXPECT_EQ(readable, kBurstStarts);

    EXPECT_TRUE(reaper.AwaitNoChildren(30s)) << "a worker or tool is left";
}

}  // namespace
}  // namespace reliability
