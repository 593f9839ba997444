// How far a tool has read its input, as another process of its user learns it from /proc:
// the probe with its real system calls, against real children.
#include "tool_progress.h"
#include "child_runner.h"
#include "corx_core.h"
#include "proc_scan.h"
#include "scratch_dir.h"
#include "wait_until.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Reads three blocks of its input through the shared offset, then names a child of its own
// that has the same input, and waits.
constexpr char kReadThreeBlocks[] =
    "exec 3<&0; dd bs=1000 count=3 of=/dev/null 2>/dev/null; sleep 60 <&3 & echo $!; wait";

using Tarnel::DescribeToolInput;
using Tarnel::ToolInput;

// Folds the result and the offset into one string, "1 3000" or "0", so that a case is a single
// comparison. The offset is left out on failure, where it has no meaning.
std::string ProgressReport(pid_t worker, pid_t tool, const ToolInput& input) {
    long long done = -1;
    return Tarnel::ToolProgress(worker, tool, input, done) ? "1 " + std::to_string(done) : "0";
}

TEST(ToolProgress, GivesTheOffsetOnlyForTheWorkersToolOnItsFile) {
    testkit::ScratchDir scratch;
    const std::string path = scratch.Path("input.bin");
    std::ofstream(path) << std::string(5000, 'x');
    // The body runs in a child because it changes its own process group. It reports by string:
    // empty means that every check held, anything else names the first step or the cases that
    // failed.
    const std::string report = testkit::CheckInChild([&]() -> std::string {
        // The child stands for a worker: it leads the group its tool joins.
        if (setpgid(0, 0) != 0) {
            return "setpgid failed";
        }
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ToolInput input;
        struct stat file;
        // 1 is the answer for a regular file; the next test covers 0 for other kinds and -1 for a
        // failed call.
        if (fd < 0 || fstat(fd, &file) != 0 || DescribeToolInput(fd, input) != 1) {
            return "the file was not described";
        }
        if (input.device != file.st_dev || input.inode != file.st_ino || input.size != 5000) {
            return "the description is not the file's";
        }
        // The shell's input shares its offset with the dd it starts, so 3 blocks of 1000 bytes
        // leave that offset at 3000 of 5000.
        FILE* stream = CORXPopenWithInput(fd, "/bin/sh", "r", "-c", kReadThreeBlocks, nullptr);
        char line[16] = {};
        // Waiting for this line also orders the test: the shell prints it after dd has ended, so
        // the offset no longer moves when it is probed.
        if (stream == nullptr || std::fgets(line, sizeof line, stream) == nullptr) {
            return "the tool did not read";
        }
        const pid_t grandchild = static_cast<pid_t>(std::atoi(line));
        const pid_t tool = CORXToolPid(stream);
        // The pid must be the direct child. If it belonged to some process in between, the cases
        // below would test the wrong relation.
        const auto entry = testkit::ProcessEntry(tool);
        if (!entry || entry->ppid != getpid()) {
            return "the stream's pid is not the tool";
        }
        // Each copy differs from the real description in one field, so a match on the inode alone
        // or the device alone is caught.
        ToolInput otherInode = input;
        ++otherInode.inode;
        ToolInput otherDevice = input;
        ++otherDevice.device;
        // One pair is right; the others each break one condition. The grandchild is the closest
        // miss: it has the same file at the same offset, and only its parent, the tool instead of
        // the worker, rules it out.
        const std::vector<std::pair<std::string, std::string>> cases = {
            {"1 3000", ProgressReport(getpid(), tool, input)},
            {"0", ProgressReport(getppid(), tool, input)},
            {"0", ProgressReport(getpid(), getpid(), input)},
            {"0", ProgressReport(getpid(), 1, input)},
            {"0", ProgressReport(getpid(), 0, input)},
            {"0", ProgressReport(getpid(), grandchild, input)},
            {"0", ProgressReport(getpid(), tool, otherInode)},
            {"0", ProgressReport(getpid(), tool, otherDevice)},
        };
        std::string failures;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            if (cases[i].first != cases[i].second) {
                failures += "case " + std::to_string(i) + ": " + cases[i].second + "; ";
            }
        }
        // An ended tool, not yet reaped, reads nothing any more.
        kill(grandchild, SIGKILL);
        // The background sleep needed a kill of its own, since ending the shell does not end it.
        kill(tool, SIGKILL);
        // Death by signal is not immediate, so the probe waits until /proc shows a zombie or no
        // entry.
        testkit::WaitUntil(
            [&] {
                const auto ended = testkit::ProcessEntry(tool);
                return !ended || ended->state == 'Z';
            },
            std::chrono::seconds(10));
        if (ProgressReport(getpid(), tool, input) != "0") {
            failures += "an ended tool still reported";
        }
        // Closed after the last probe, which needs the ended tool to be still unreaped.
        CORXPclose(stream);
        return failures;
    });
    EXPECT_EQ(report, "");
}

TEST(ToolProgress, OnlyARegularFileIsDescribedAsAToolInput) {
    testkit::ScratchDir scratch;
    const std::string fifo = scratch.Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // O_RDWR lets the open return at once on Linux; a read-only open of a FIFO would block until a
    // writer came.
    const int fifoFd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int folderFd = open(scratch.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ToolInput input;
    EXPECT_EQ(DescribeToolInput(fifoFd, input), 0);
    EXPECT_EQ(DescribeToolInput(nullFd, input), 0);
    EXPECT_EQ(DescribeToolInput(folderFd, input), 0);
    close(fifoFd);
    close(nullFd);
    close(folderFd);
    // Cleared so that an errno left from earlier cannot pass for this call's. The descriptor was
    // closed just above, which makes the call itself fail with EBADF.
    errno = 0;
    EXPECT_EQ(DescribeToolInput(folderFd, input), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
