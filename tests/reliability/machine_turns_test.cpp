// The machine's turns, served by the turn broker to real users: a hostile user who takes every
// lock and mode she can under the task root and holds broker connections delays nobody else,
// another user's small digest does not wait behind one user's long ones, and FIFOs that nobody
// writes hold no turn while a stop still ends their workers at once.
#include "child_runner.h"
#include "held_fifo.h"
#include "orphan_reaper.h"
#include "queue_watch.h"
#include "site.h"
#include "task_record.h"
#include "wait_until.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace reliability {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The guarantee each test holds another user's digest to.
constexpr auto kBound = 1s;
// What a held FIFO's digest reads: its one byte.
constexpr char kDigestOfX[] = "9dd4e461268c8034f5c8564e155c67a6";

struct Timed {
    Answer started;
    Outcome outcome;
    std::chrono::milliseconds took{};
};

// From the start request to the status that says finished.
Timed TimedDigest(const Site& site, const std::string& user, const std::string& name) {
    Timed timed;
    const auto begin = Clock::now();
    timed.started = site.Request(user, "start", {"file_path=/files/" + name});
    const std::string id = timed.started.data().get("taskid", "").asString();
    if (!id.empty()) {
        timed.outcome = AwaitFinished(site, user, id, 10s);
    }
    timed.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
    return timed;
}

// The hostile user's side, as nobody: every file under the task root she can open is locked,
// every mode of hers closed, and the broker given as many connections as she likes.
[[noreturn]] void HoldEverything(const std::string& taskRoot, const std::string& brokerSocket,
                                 int readyFd) {
    if (!testkit::BecomeNobody()) {
        _exit(100);
    }
    namespace fs = std::filesystem;
    std::vector<fs::path> mine;
    std::error_code error;
    for (auto entry = fs::recursive_directory_iterator(taskRoot, error);
         !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
        const int fd = open(entry->path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            // Kept open: the lock lasts as long as she does.
            flock(fd, LOCK_EX | LOCK_NB);
        }
        struct stat st {};
        if (lstat(entry->path().c_str(), &st) == 0 && st.st_uid == getuid()) {
            mine.push_back(entry->path());
        }
    }
    // Deepest first, so that closing a folder does not hide what lies below it.
    for (auto path = mine.rbegin(); path != mine.rend(); ++path) {
        chmod(path->c_str(), fs::is_directory(*path) ? 0700 : 0);
    }
    for (int i = 0; i < 64; ++i) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, brokerSocket.c_str(), sizeof address.sun_path - 1);
        // Kept open, granted or waiting, until she ends.
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 &&
            connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
        }
    }
    const char ready = 'r';
    ssize_t ignored = write(readyFd, &ready, 1);
    (void)ignored;
    for (;;) {
        pause();
    }
}

// The hostile user's side, as nobody: connects to the broker and closes at once, again and
// again, from several processes, until the given time has passed.
[[noreturn]] void FloodTheBroker(const std::string& brokerSocket, std::chrono::seconds length) {
    if (!testkit::BecomeNobody()) {
        _exit(100);
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, brokerSocket.c_str(), sizeof address.sun_path - 1);
    const auto until = Clock::now() + length;
    while (Clock::now() < until) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            // Refused or not (a full backlog), each try is one more for the broker to meet.
            static_cast<void>(
                connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
            close(fd);
        }
    }
    _exit(0);
}

class MachineTurns : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root: requests switch to nobody and daemon";
        }
        site_ = std::make_unique<Site>(std::vector<std::string>{"nobody", "daemon"});
        small_ = ReferenceMd5(site_->MakeFile("small.bin", 17));
        reaper_ = std::make_unique<OrphanReaper>();
    }

    void TearDown() override {
        reaper_.reset();
        site_.reset();
    }

    void ExpectWithinTheBound(const Timed& timed, const std::string& what) {
        EXPECT_EQ(timed.started.code(), 0) << what << ": " << timed.started.run.out;
        EXPECT_EQ(timed.outcome.md5, small_) << what << ": " << timed.outcome.last;
        EXPECT_LT(timed.took, kBound) << what << ": " << timed.took.count() << " ms";
        std::cout << what << ": another user's 17-byte digest took " << timed.took.count()
                  << " ms\n";
    }

    std::unique_ptr<Site> site_;
    std::unique_ptr<OrphanReaper> reaper_;
    std::string small_;
};

TEST_F(MachineTurns, AUserHoldingEveryLockAndModeSheCanDelaysNoOtherUser) {
    site_->UseTurnBroker(15);
    // She starts first, so that whatever the first start makes under the root is hers.
    const Timed first = TimedDigest(*site_, "nobody", "small.bin");
    ASSERT_EQ(first.outcome.md5, small_) << first.outcome.last;

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t hostile = fork();
    if (hostile == 0) {
        close(ready[0]);
        HoldEverything(site_->TaskRoot(), site_->Settings().at("ZUVO_TURN_SOCKET"), ready[1]);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the hostile user never got ready";
    close(ready[0]);

    ExpectWithinTheBound(TimedDigest(*site_, "daemon", "small.bin"), "beside the hostile user");
    kill(hostile, SIGKILL);
    EXPECT_EQ(DescribeStatus(reaper_->WaitFor(hostile, 10s)), "signal 9");
}

TEST_F(MachineTurns, AnotherUsersSmallDigestDoesNotWaitBehindOneUsersLongOnes) {
    constexpr int kMachineCap = 4;
    constexpr int kLong = 8;
    site_->UseTurnBroker(kMachineCap);
    // Each long digest holds its turn until its FIFO is released.
    std::vector<std::unique_ptr<testkit::HeldFifo>> fifos;
    std::vector<std::string> ids;
    for (int i = 0; i < kLong; ++i) {
        const std::string name = "long-" + std::to_string(i) + ".fifo";
        fifos.push_back(std::make_unique<testkit::HeldFifo>(site_->ShareDir() + "/" + name));
        ids.push_back(site_->Start("nobody", name));
        ASSERT_FALSE(ids.back().empty()) << i;
    }
    ASSERT_TRUE(testkit::WaitUntil([] { return ToolsRunning() == kMachineCap; }, 30s, 1ms));
    ASSERT_TRUE(AwaitQueued(*site_, "nobody", ids.back())) << "the machine must be full";

    ExpectWithinTheBound(TimedDigest(*site_, "daemon", "small.bin"), "behind 8 long digests");

    for (std::size_t i = 0; i < fifos.size(); ++i) {
        fifos[i]->Release();
        EXPECT_EQ(AwaitFinished(*site_, "nobody", ids[i], 30s).md5, kDigestOfX) << i;
    }
    EXPECT_TRUE(reaper_->AwaitNoChildren(30s)) << "a worker or tool is left";
}

TEST_F(MachineTurns, FifosWithoutAWriterHoldNoTurnAndTheirWorkersStopAtOnce) {
    constexpr int kMachineCap = 15;
    site_->UseTurnBroker(kMachineCap);
    site_->MakeFifo("never.fifo");
    std::vector<std::string> ids;
    for (int i = 0; i < kMachineCap; ++i) {
        ids.push_back(site_->Start("nobody", "never.fifo"));
        ASSERT_FALSE(ids.back().empty()) << i;
    }
    ExpectWithinTheBound(TimedDigest(*site_, "daemon", "small.bin"),
                         "beside 15 workers on a FIFO without a writer");

    for (const std::string& id : ids) {
        EXPECT_FALSE(SaysQueued(site_->Status("nobody", id))) << "it waits for its input";
        const pid_t worker = testkit::WorkerPid(site_->TaskRoot(), "nobody", id);
        ASSERT_GT(worker, 0) << id;
        EXPECT_EQ(site_->Request("nobody", "stop", {"taskid=" + id}).code(), 0);
        EXPECT_EQ(DescribeStatus(reaper_->WaitFor(worker, 10s)), "exit 1") << id;
    }
    EXPECT_TRUE(reaper_->AwaitNoChildren(30s)) << "a worker or tool is left";
}

TEST_F(MachineTurns, AUserFloodingTheBrokerWithConnectionsDelaysNoOtherUser) {
    site_->UseTurnBroker(4);
    constexpr int kFlooders = 2;
    constexpr auto kFlood = 5s;
    std::vector<pid_t> flooders;
    for (int i = 0; i < kFlooders; ++i) {
        const pid_t flooder = fork();
        if (flooder == 0) {
            FloodTheBroker(site_->Settings().at("ZUVO_TURN_SOCKET"), kFlood);
        }
        ASSERT_GT(flooder, 0);
        flooders.push_back(flooder);
    }
    std::this_thread::sleep_for(300ms);

    ExpectWithinTheBound(TimedDigest(*site_, "daemon", "small.bin"),
                         "beside a user flooding the broker");
    for (pid_t flooder : flooders) {
        EXPECT_EQ(DescribeStatus(reaper_->WaitFor(flooder, 30s)), "exit 0");
    }
}

}  // namespace
}  // namespace reliability
