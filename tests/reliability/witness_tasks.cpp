/*
 * Starts bystander tasks and later checks that they came through intact. The constructor lets the
 * small tasks finish and keeps their record bytes, then starts a sibling whose tool reads a FIFO
 * held open here. Feed writes each chunk to the FIFO and to a regular file; Verify closes both,
 * waits for the sibling and compares its digest with that file's. Verify comes last, because it
 * leaves no descriptor to feed.
 */
#include "witness_tasks.h"

#include "queue_watch.h"
#include "store_scan.h"
#include "wait_until.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <random>

namespace reliability {

namespace {

using namespace std::chrono_literals;

constexpr int kFinishedWitnesses = 3;
constexpr std::size_t kChunkSize = 4096;

bool WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take only part of the bytes, so each turn resumes at done.
        const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

WitnessTasks::WitnessTasks(const Site& site, OrphanReaper& reaper, const std::string& user)
    : site_(site), reaper_(reaper), user_(user) {
    for (int i = 0; i < kFinishedWitnesses; ++i) {
        const std::string name = "witness-" + std::to_string(i) + ".bin";
        const std::string real = site.MakeFile(name, 1000 + i, 7 + i);
        const std::string id = site.Start(user, name);
        EXPECT_EQ(AwaitFinished(site, user, id, 60s).md5, ReferenceMd5(real)) << name;
        // The bytes are taken only once the task has finished, so the worker's own updates are not
        // mistaken for damage in Verify.
        finishedBytes_[id] = FileBytes(site.RecordPath(user, id));
    }

    const std::string fifo = site.MakeFifo("sibling.fifo");
    siblingId_ = site.Start(user, "sibling.fifo");
    Json::Value record;
    ReadRecordFile(site.RecordPath(user, siblingId_), &record);
    siblingWorker_ = RecordedPid(record);
    // Opening without blocking fails until the tool has opened its end.
    testkit::WaitUntil(
        [&] { return (fifo_ = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 30s,
        1ms);
    if (fifo_ >= 0) {
        // Clearing O_NONBLOCK makes Feed wait for room when the pipe is full. Otherwise write
        // would fail with EAGAIN and WriteAll would report that as a failure.
        fcntl(fifo_, F_SETFL, 0);
    }
    fed_ = open(site.ScratchPath("sibling-fed").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                0600);
    EXPECT_GE(fifo_, 0) << "the sibling's tool never opened its FIFO";
    EXPECT_GT(siblingWorker_, 0);
}

WitnessTasks::~WitnessTasks() {
    if (fifo_ >= 0) {
        close(fifo_);
    }
    if (fed_ >= 0) {
        close(fed_);
    }
}

void WitnessTasks::Feed() {
    // The chunk number is the seed, so chunks differ from each other but are the same in every
    // run.
    std::mt19937 bytes(++chunk_);
    std::string chunk(kChunkSize, '\0');
    for (char& c : chunk) {
        c = static_cast<char>(bytes());
    }
    EXPECT_TRUE(WriteAll(fifo_, chunk)) << "the sibling's tool stopped reading";
    WriteAll(fed_, chunk);
}

void WitnessTasks::Verify() {
    // Closing the write end gives the tool its end of file, without which the sibling could not
    // finish. The -1 keeps the destructor from closing the descriptor a second time.
    close(fifo_);
    fifo_ = -1;
    close(fed_);
    fed_ = -1;
    EXPECT_EQ(AwaitFinished(site_, user_, siblingId_, 60s).md5,
              ReferenceMd5(site_.ScratchPath("sibling-fed")))
        << "the sibling, fed " << chunk_ << " chunks";
    EXPECT_EQ(DescribeStatus(reaper_.WaitFor(siblingWorker_, 30s)), "exit 0") << "the sibling";
    for (const auto& [id, bytes] : finishedBytes_) {
        EXPECT_EQ(FileBytes(site_.RecordPath(user_, id)), bytes) << "finished witness " << id;
    }
}

std::vector<std::string> WitnessTasks::Ids() const {
    std::vector<std::string> ids = {siblingId_};
    for (const auto& entry : finishedBytes_) {
        ids.push_back(entry.first);
    }
    return ids;
}

}  // namespace reliability
