// The seam's loops against calls that signals keep interrupting: a handler
// installed without SA_RESTART makes a blocked read, write or waitpid return
// early, with EINTR or a short count.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "zuvo_posix/full_io.h"
#include "zuvo_posix/reap.h"
#include "zuvo_posix/unique_fd.h"

namespace {

using zuvo::posix::UniqueFd;

// Changed in a signal handler and read by the test, hence atomic. The tests check that it is above
// zero, as a run without signals would prove nothing.
std::atomic<int> gSignalsCaught{0};

void CountSignal(int) { gSignalsCaught.fetch_add(1); }

// Sends SIGUSR1 to one thread every 100 microseconds while the test runs.
class SignalRain {
public:
    explicit SignalRain(pthread_t target) : target_(target) {
        struct sigaction action {};
        // The flags stay zero, so SA_RESTART is off and blocked calls do return early.
        action.sa_handler = CountSignal;
        sigemptyset(&action.sa_mask);
        // Installed before the sender starts: the default action of SIGUSR1 would end the process.
        sigaction(SIGUSR1, &action, &previous_);
        gSignalsCaught = 0;
        sender_ = std::thread([this] {
            while (!stop_) {
                pthread_kill(target_, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    }
    ~SignalRain() {
        // The order matters: the sender is stopped and joined before the old action returns, or a
        // last signal could meet the default action and kill the test.
        stop_ = true;
        sender_.join();
        sigaction(SIGUSR1, &previous_, nullptr);
    }
    // The sender thread works through this object's address, so a copy must not exist.
    SignalRain(const SignalRain&) = delete;
    SignalRain& operator=(const SignalRain&) = delete;

private:
    pthread_t target_;
    struct sigaction previous_ {};
    std::atomic<bool> stop_{false};
    std::thread sender_;
};

struct Pipe {
    UniqueFd readEnd;
    UniqueFd writeEnd;
};

Pipe MakePipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Many times a pipe's capacity, so that the writer blocks again and again.
std::string Pattern() {
    // 4 MiB, against the 64 KiB that a Linux pipe holds by default.
    std::string text(4 << 20, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        // i * 7 alone repeats every 256 bytes, so a lost block of 4096 would go unnoticed. The
        // second term shifts each such block by one: byte 0 is 0 and byte 4096 is 1.
        text[i] = static_cast<char>(i * 7 + i / 4096);
    }
    return text;
}

// Reads slowly, so that the other side keeps waiting in the kernel.
std::string DrainSlowly(int fd) {
    std::string got;
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) {
        got.append(chunk, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    return got;
}

TEST(InterruptedCallTest, WriteAllPutsEveryByteThroughAPipeWhileSignalsArrive) {
    Pipe pipe = MakePipe();
    const std::string text = Pattern();
    std::string received;
    std::thread reader([&] { received = DrainSlowly(pipe.readEnd.get()); });
    {
        // The signals go to this thread alone, so only the writing is interrupted and the reader
        // can stay a plain loop. The inner scope ends them before the join.
        SignalRain rain(pthread_self());
        EXPECT_TRUE(zuvo::posix::WriteAll(pipe.writeEnd.get(), text.data(), text.size()));
    }
    // The reader stops at end of file, which comes once the write end is closed; without this the
    // join would hang.
    pipe.writeEnd.reset();
    reader.join();
    EXPECT_GT(gSignalsCaught.load(), 0);
    EXPECT_EQ(received.size(), text.size());
    // Compared as a bool, so that a failure does not print megabytes.
    EXPECT_TRUE(received == text);
}

TEST(InterruptedCallTest, ReadFullWaitsOutSignalsAndStopsShortOnlyAtEndOfFile) {
    Pipe pipe = MakePipe();
    const std::string text = Pattern().substr(0, 256 << 10);
    std::thread writer([&] {
        // 262144 bytes go out in 263 pieces, the last of 144, with pauses, so the reader has to
        // wait many times within one call.
        for (std::size_t at = 0; at < text.size(); at += 1000) {
            const std::size_t size = std::min<std::size_t>(1000, text.size() - at);
            EXPECT_TRUE(zuvo::posix::WriteAll(pipe.writeEnd.get(), text.data() + at, size));
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        pipe.writeEnd.reset();
    });
    // Ten bytes more than will come: the buffer cannot fill up, so only the end of the file may
    // end the read.
    std::string received(text.size() + 10, '\0');
    ssize_t got = -1;
    {
        SignalRain rain(pthread_self());
        got = zuvo::posix::ReadFull(pipe.readEnd.get(), received.data(), received.size());
    }
    // Whatever a read that stopped early left behind, so that the writer can finish.
    const std::string rest = DrainSlowly(pipe.readEnd.get());
    writer.join();
    EXPECT_EQ(rest.size(), 0u);
    EXPECT_GT(gSignalsCaught.load(), 0);
    ASSERT_EQ(got, static_cast<ssize_t>(text.size()));
    received.resize(text.size());
    EXPECT_TRUE(received == text);
}

TEST(InterruptedCallTest, ReapWaitsOutSignalsForTheChildsStatus) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Keeps the child alive for a while, so that signals reach a wait that is really blocked.
        usleep(100 * 1000);
        _exit(7);
    }
    int status = -1;
    {
        SignalRain rain(pthread_self());
        status = zuvo::posix::Reap(child);
    }
    EXPECT_GT(gSignalsCaught.load(), 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    // The status can be collected once; a second call finds no such child.
    EXPECT_EQ(zuvo::posix::Reap(child), -1);
    EXPECT_EQ(errno, ECHILD);
}

}  // namespace
