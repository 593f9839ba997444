/*
 * Checks how a request such as /s/dir/file.txt becomes a real path inside a share, and what may
 * then be opened or statted there. The fixture builds a scratch tree and a shares file and points
 * ZUVO_SHARES at it. Tests first fill a PathInfo through PathInfoFactory::create, then hand it to
 * the open and stat calls, in some tests after changing the tree in between, so those calls must
 * judge the path again. Refusals are read from VlbLibGetErr or errno. Checks that alter the
 * process itself, such as its limits or user, run in a child.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "child_runner.h"
#include "scoped_env.h"
#include "scratch_dir.h"
#include "shares_file.h"
#include "vlb_support.h"

namespace {

using testkit::SharesFileText;

namespace fs = std::filesystem;
using namespace std::string_literals;

// A share "s" whose configured path is a symlink to its real folder, with
// symlinks, relative and absolute, that stay inside it and ones that lead out
// to a sibling folder, and a share "p" in /proc, full of magic links.
class PathResolution : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path top = dir_.Root();
        root_ = (top / "real_share").string();
        fs::create_directories(top / "outside");
        dir_.Write("outside/secret.txt", "secret");
        fs::create_directories(root_ + "/dir/sub");
        dir_.Write("real_share/dir/file.txt", "data");
        for (const char* name : {"with space", "a,b", "x= y", "new\nline"}) {
            dir_.Write("real_share/"s + name, "odd");
        }
        fs::create_symlink("dir/file.txt", root_ + "/link_in");
        fs::create_symlink("dir", root_ + "/dir_link_in");
        fs::create_symlink(top / "outside/secret.txt", root_ + "/link_abs_out");
        fs::create_symlink("../outside/secret.txt", root_ + "/link_rel_out");
        fs::create_symlink("../outside", root_ + "/dir_link_out");
        // The three dangling links differ in what is missing: only the last name inside the share,
        // a name outside it, or a parent folder as well. The expected results are a resolved path,
        // VLB_ERR_OUTSIDE_SHARE and VLB_ERR_NOT_FOUND.
        fs::create_symlink("nowhere", root_ + "/dangling");
        fs::create_symlink("../nowhere", root_ + "/dangling_out");
        fs::create_symlink("missing/nowhere", root_ + "/dangling_below");
        // The share is configured through this link, yet the reported shareRoot must be the real
        // folder.
        fs::create_directory_symlink(root_, top / "share_link");
        // As text, real_share is a prefix of real_share2, so a comparison that ignored the slash
        // after the root would let this folder in.
        fs::create_directories(top / "real_share2");
        dir_.Write("real_share2/secret.txt", "secret");
        // Absolute targets are held against the share's real root. abs_untidy_in needs its doubled
        // slash, dot and .. tidied first, and abs_via_config is to be refused because it reaches
        // the share by way of share_link.
        const std::map<std::string, std::string> absolute = {
            {"abs_in", root_ + "/dir/file.txt"},
            {"abs_dir_in", root_ + "/dir"},
            {"abs_root", root_},
            {"abs_untidy_in", top.string() + "//real_share/./dir/sub/../file.txt"},
            {"abs_to_rel", root_ + "/link_in"},
            {"abs_dangling", root_ + "/nowhere"},
            {"abs_dangling_out", top.string() + "/nowhere"},
            {"abs_dotdot_out", root_ + "/dir/../../outside/secret.txt"},
            {"abs_parent", top.string()},
            {"abs_via_config", (top / "share_link/dir/file.txt").string()},
            {"abs_name_prefix", top.string() + "/real_share2/secret.txt"},
            {"abs_self", root_ + "/abs_self"},
        };
        for (const auto& [name, target] : absolute) {
            fs::create_symlink(target, root_ + "/" + name);
        }
        fs::create_symlink("abs_in", root_ + "/rel_to_abs");
        fs::create_symlink("loop_b", root_ + "/loop_a");
        fs::create_symlink("loop_a", root_ + "/loop_b");
        // chain_0 -> chain_1 -> ... -> chain_40 -> dir/file.txt: 41 links from chain_0.
        for (int link = 0; link <= 40; ++link) {
            // The last link, chain_40, points at the file itself. Linux follows at most 40 links
            // in one resolution, so chain_1 with its 40 must still work and chain_0 with 41 must
            // fail.
            const std::string next =
                link < 40 ? "chain_" + std::to_string(link + 1) : "dir/file.txt";
            fs::create_symlink(next, root_ + "/chain_" + std::to_string(link));
        }
        shares_.emplace(
            "ZUVO_SHARES",
            dir_.Write("shares.json", SharesFileText({{"s", (top / "share_link").string(), {"*"}},
                                                      {"p", "/proc/self", {"*"}}})));
    }

    ScratchDir dir_;
    std::string root_;
    // Optional because the value, the path of the written shares file, is known only in SetUp.
    // Declared after dir_, so it is destroyed first and the setting is put back while the scratch
    // folder's object still lives.
    std::optional<ScopedEnv> shares_;
};

struct ResolveCase {
    // A std::string, as some cases carry a NUL byte in the middle or at the end.
    std::string path;
    int error;             // 0 when the path resolves
    std::string relative;  // the expected path below the share's folder
    // The last name of the tidied request, before links are followed: /s/link_in gives link_in
    // though it leads to file.txt, and /s/missing/.. gives s.
    std::string fileName;
};

TEST_F(PathResolution, ResolvesInsideTheShareAndRefusesEveryWayOut) {
    // A .. drops the name before it even if that name does not exist, so /s/missing/.. is the
    // share's folder. A missing last name still resolves, but a missing name or a plain file in
    // the middle is VLB_ERR_NOT_FOUND. /s/abs_parent/real_share/dir/file.txt leaves the share and
    // comes back, and is refused all the same. The 300-character name exceeds Linux's limit of 255
    // bytes for one name.
    const ResolveCase cases[] = {
        {"/s", 0, "", "s"},
        {"/s/", 0, "", "s"},
        {"/s/dir/file.txt", 0, "dir/file.txt", "file.txt"},
        {"/s/./dir//file.txt", 0, "dir/file.txt", "file.txt"},
        {"/s/dir/sub/../file.txt", 0, "dir/file.txt", "file.txt"},
        {"/s/missing/..", 0, "", "s"},
        {"/s/link_in", 0, "dir/file.txt", "link_in"},
        {"/s/dir_link_in/sub", 0, "dir/sub", "sub"},
        {"/s/dir/missing.txt", 0, "dir/missing.txt", "missing.txt"},
        {"/s/dir_link_in/missing.txt", 0, "dir/missing.txt", "missing.txt"},
        {"/s/missing.txt", 0, "missing.txt", "missing.txt"},
        {"/s/with space", 0, "with space", "with space"},
        {"/s/a,b", 0, "a,b", "a,b"},
        {"/s/x= y", 0, "x= y", "x= y"},
        {"/s/new\nline", 0, "new\nline", "new\nline"},
        {"/s/..", VLB_ERR_OUTSIDE_SHARE, "", ""},
        {"/s/../..", VLB_ERR_OUTSIDE_SHARE, "", ""},
        {"/s/a/../../x", VLB_ERR_OUTSIDE_SHARE, "", ""},
        {"/s/../other", VLB_ERR_OUTSIDE_SHARE, "", ""},
        {"/s/link_abs_out", VLB_ERR_OUTSIDE_SHARE, "", ""},
        {"/s/link_rel_out", VLB_ERR_OUTSIDE_SHARE, "", ""},
        {"/s/dir_link_out/secret.txt", VLB_ERR_OUTSIDE_SHARE, "", ""},
        {"/s/dir_link_out/missing.txt", VLB_ERR_OUTSIDE_SHARE, "", ""},
        {"/s/dangling", 0, "nowhere", "dangling"},
        {"/s/dangling_out", VLB_ERR_OUTSIDE_SHARE, "", ""},
        {"/s/dangling_below", VLB_ERR_NOT_FOUND, "", ""},
        {"/s/dangling/x", VLB_ERR_NOT_FOUND, "", ""},
        {"/s/abs_in", 0, "dir/file.txt", "abs_in"},
        {"/s/abs_dir_in/sub", 0, "dir/sub", "sub"},
        {"/s/abs_dir_in/missing.txt", 0, "dir/missing.txt", "missing.txt"},
        {"/s/abs_root", 0, "", "abs_root"},
        {"/s/abs_root/dir/file.txt", 0, "dir/file.txt", "file.txt"},
        {"/s/abs_untidy_in", 0, "dir/file.txt", "abs_untidy_in"},
        {"/s/abs_to_rel", 0, "dir/file.txt", "abs_to_rel"},
        {"/s/rel_to_abs", 0, "dir/file.txt", "rel_to_abs"},
        {"/s/chain_1", 0, "dir/file.txt", "chain_1"},
        {"/s/abs_dangling", 0, "nowhere", "abs_dangling"},
        {"/s/abs_dangling_out", VLB_ERR_OUTSIDE_SHARE, "", ""},
        {"/s/abs_dotdot_out", VLB_ERR_OUTSIDE_SHARE, "", ""},
        {"/s/abs_parent", VLB_ERR_OUTSIDE_SHARE, "", ""},
        {"/s/abs_parent/real_share/dir/file.txt", VLB_ERR_OUTSIDE_SHARE, "", ""},
        {"/s/abs_via_config", VLB_ERR_OUTSIDE_SHARE, "", ""},
        {"/s/abs_name_prefix", VLB_ERR_OUTSIDE_SHARE, "", ""},
        {"/s/abs_self", VLB_ERR_TOO_MANY_LINKS, "", ""},
        {"/s/loop_a", VLB_ERR_TOO_MANY_LINKS, "", ""},
        {"/s/loop_a/x", VLB_ERR_TOO_MANY_LINKS, "", ""},
        {"/s/chain_0", VLB_ERR_TOO_MANY_LINKS, "", ""},
        {"/p/root/etc/passwd", VLB_ERR_OUTSIDE_SHARE, "", ""},
        {"/p/cwd", VLB_ERR_OUTSIDE_SHARE, "", ""},
        {"/p/fd/0", VLB_ERR_OUTSIDE_SHARE, "", ""},
        {"/s/missing/x", VLB_ERR_NOT_FOUND, "", ""},
        {"/s/dir/file.txt/x", VLB_ERR_NOT_FOUND, "", ""},
        {"/s/" + std::string(300, 'n'), VLB_ERR_NAME_TOO_LONG, "", ""},
        {"/s/dir\0/file.txt"s, VLB_ERR_BAD_PATH, "", ""},
        {"/s/dir/file.txt\0"s, VLB_ERR_BAD_PATH, "", ""},
        {"", VLB_ERR_BAD_PATH, "", ""},
        {"/", VLB_ERR_BAD_PATH, "", ""},
        {"s/dir", VLB_ERR_BAD_PATH, "", ""},
        {"/t/dir", VLB_ERR_NO_SUCH_SHARE, "", ""},
    };
    for (const ResolveCase& c : cases) {
        SCOPED_TRACE(c.path);
        PathInfo info;
        int resolved = PathInfoFactory::create("nobody", c.path, info);
        if (c.error != 0) {
            EXPECT_EQ(resolved, 0);
            EXPECT_EQ(VlbLibGetErr(), c.error);
            continue;
        }
        ASSERT_EQ(resolved, 1) << "error " << VlbLibGetErr();
        EXPECT_EQ(info.shareName, "s");
        EXPECT_EQ(info.shareRoot, root_);
        EXPECT_EQ(info.realPath, c.relative.empty() ? root_ : root_ + "/" + c.relative);
        EXPECT_EQ(info.relativePath, c.relative);
        EXPECT_EQ(info.requestedPath, c.path);
        EXPECT_EQ(info.fileName, c.fileName);
        EXPECT_EQ(info.owner, "nobody");
    }
}

// What the descriptor holds, read to its end; the descriptor is closed.
std::string ReadAndClose(int fd) {
    std::string text;
    char buffer[256];
    // read returns 0 at the end of a file, or of a pipe whose writers have all closed, and -1 on
    // an error; both end the loop.
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return text;
}

struct SwapCase {
    std::string name;     // what replaces dir/file.txt after the resolution
    std::string target;   // of the symlink put in its place
    int error;            // 0 when the open succeeds
    std::string content;  // what the opened file then holds
};

// The path is resolved while dir/file.txt is an ordinary file, and a link takes its place before
// the open. From dir, ../../outside/secret.txt climbs to the scratch root and must be refused,
// while other.txt stays in dir and opens. A dangling link that leads out is still
// VLB_ERR_OUTSIDE_SHARE, so where the target lies counts before whether it exists.
TEST_F(PathResolution, OpensTheCheckedFileAndRefusesWhatASwapLeadsOutTo) {
    dir_.Write("real_share/dir/other.txt", "other");
    const std::string top = dir_.Root();
    const SwapCase cases[] = {
        {"unchanged", "", 0, "data"},
        {"relative link inside", "other.txt", 0, "other"},
        {"absolute link inside", root_ + "/dir/other.txt", 0, "other"},
        {"relative link out", "../../outside/secret.txt", VLB_ERR_OUTSIDE_SHARE, ""},
        {"absolute link out", top + "/outside/secret.txt", VLB_ERR_OUTSIDE_SHARE, ""},
        {"absolute link to another share's root", top + "/real_share2/secret.txt",
         VLB_ERR_OUTSIDE_SHARE, ""},
        {"link to itself", root_ + "/dir/file.txt", VLB_ERR_TOO_MANY_LINKS, ""},
        {"link to a folder", "sub", VLB_ERR_FILE_SYSTEM, ""},
        {"dangling link", "gone.txt", VLB_ERR_NOT_FOUND, ""},
        {"dangling link out", "../../gone.txt", VLB_ERR_OUTSIDE_SHARE, ""},
    };
    for (const SwapCase& c : cases) {
        SCOPED_TRACE(c.name);
        dir_.Write("real_share/dir/file.txt", "data");
        PathInfo info;
        ASSERT_EQ(PathInfoFactory::create("nobody", "/s/dir/file.txt", info), 1);
        if (!c.target.empty()) {
            fs::remove(root_ + "/dir/file.txt");
            fs::create_symlink(c.target, root_ + "/dir/file.txt");
        }
        errno = 0;
        const int fd = VlbLibOpenPathInfoFile(info, nullptr);
        if (c.error != 0) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(VlbLibGetErr(), c.error);
        } else {
            ASSERT_GE(fd, 0) << "error " << VlbLibGetErr();
            // The descriptor must not be inherited by a program that this process executes.
            EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
            EXPECT_EQ(ReadAndClose(fd), c.content);
        }
        // Removes the link, not its target, so that the next round's Write creates a new file
        // instead of meeting a leftover link.
        fs::remove(root_ + "/dir/file.txt");
    }
}

TEST_F(PathResolution, OpeningAFolderFailsWithEisdir) {
    for (const std::string path : {"/s", "/s/dir", "/s/dir_link_in", "/s/abs_root"}) {
        SCOPED_TRACE(path);
        PathInfo info;
        ASSERT_EQ(PathInfoFactory::create("nobody", path, info), 1);
        // Cleared, or an EISDIR left from the previous round could pass the check below.
        errno = 0;
        EXPECT_EQ(VlbLibOpenPathInfoFile(info, nullptr), -1);
        EXPECT_EQ(errno, EISDIR);
    }
}

// Here the whole folder is swapped after the resolution: dir is moved aside to dir.moved and a
// link takes its name. The target dir.moved/sub is then a real folder in the share and opens.
// /s/dir/missing does resolve, as only its last name is missing, so that failure comes from the
// open.
TEST_F(PathResolution, OpensTheCheckedFolderAndRefusesWhatASwapLeadsOutTo) {
    const struct {
        const char* name;
        std::string path;
        std::string swapTarget;  // of the symlink put in the folder's place after the resolution
        int error;
    } cases[] = {
        {"share root", "/s", "", 0},
        {"folder", "/s/dir", "", 0},
        {"folder link inside", "/s/dir_link_in", "", 0},
        {"swapped for a link inside", "/s/dir", "dir.moved/sub", 0},
        {"swapped for a relative link out", "/s/dir", "../outside", VLB_ERR_OUTSIDE_SHARE},
        {"swapped for an absolute link out", "/s/dir", dir_.Root() + "/outside",
         VLB_ERR_OUTSIDE_SHARE},
        {"swapped for a dangling link", "/s/dir", "gone", VLB_ERR_NOT_FOUND},
        {"swapped for a dangling link out", "/s/dir", "../gone", VLB_ERR_OUTSIDE_SHARE},
        {"a file", "/s/dir/file.txt", "", VLB_ERR_NOT_A_FOLDER},
        {"a link to a file", "/s/link_in", "", VLB_ERR_NOT_A_FOLDER},
        {"missing", "/s/dir/missing", "", VLB_ERR_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PathInfo info;
        ASSERT_EQ(PathInfoFactory::create("nobody", c.path, info), 1);
        if (!c.swapTarget.empty()) {
            fs::rename(root_ + "/dir", root_ + "/dir.moved");
            fs::create_symlink(c.swapTarget, root_ + "/dir");
        }
        const int fd = VlbLibOpenPathInfoFolder(info);
        if (c.error != 0) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(VlbLibGetErr(), c.error);
        } else {
            ASSERT_GE(fd, 0) << "error " << VlbLibGetErr();
            EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
            // Equal inode numbers show that the descriptor is the folder the path now leads to.
            // stat follows the link, so after the swap for dir.moved/sub it gives the inode of
            // sub.
            struct stat opened {};
            struct stat expected {};
            EXPECT_EQ(fstat(fd, &opened), 0);
            ASSERT_EQ(stat(info.realPath.c_str(), &expected), 0) << info.realPath;
            EXPECT_EQ(opened.st_ino, expected.st_ino);
            // A descriptor opened with O_PATH would pass fstat but fail lseek with EBADF.
            EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0) << "not open for reading";
            close(fd);
        }
        // The link has to go first, since rename can't put a folder over something that is not a
        // folder. Later cases need dir back in its place.
        if (!c.swapTarget.empty()) {
            fs::remove(root_ + "/dir");
            fs::rename(root_ + "/dir.moved", root_ + "/dir");
        }
    }
}

// The call takes a resolved folder and one name in it. Links are followed, so link_in reports a
// regular file. Errors come through errno: EXDEV for a way out, even a dangling one, ENOENT for a
// missing target inside, ELOOP for a loop, and EINVAL for anything but a single plain name, such
// as .. or dir/file.txt.
TEST_F(PathResolution, StatsAnEntryOnlyWhereItLeadsInsideTheShare) {
    PathInfo share;
    ASSERT_EQ(PathInfoFactory::create("nobody", "/s", share), 1);
    const struct {
        std::string name;
        int err;      // 0 when it leads inside the share
        mode_t type;  // then the type of what it leads to
    } cases[] = {
        {"link_in", 0, S_IFREG},
        {"dir_link_in", 0, S_IFDIR},
        {"abs_in", 0, S_IFREG},
        {"dir", 0, S_IFDIR},
        {"link_abs_out", EXDEV, 0},
        {"link_rel_out", EXDEV, 0},
        {"dir_link_out", EXDEV, 0},
        {"abs_parent", EXDEV, 0},
        {"dangling", ENOENT, 0},
        {"dangling_out", EXDEV, 0},
        {"loop_a", ELOOP, 0},
        {"missing", ENOENT, 0},
        {"..", EINVAL, 0},
        {".", EINVAL, 0},
        {"", EINVAL, 0},
        {"dir/file.txt", EINVAL, 0},
        {"dir\0x"s, EINVAL, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat target {};
        // A value left by the previous case must not be able to meet this one's check.
        errno = 0;
        const int led = VlbLibStatPathInfoEntry(share, c.name, target);
        if (c.err != 0) {
            EXPECT_EQ(led, 0);
            EXPECT_EQ(errno, c.err);
        } else {
            ASSERT_EQ(led, 1) << std::strerror(errno);
            EXPECT_EQ(target.st_mode & S_IFMT, c.type);
        }
    }
}

TEST_F(PathResolution, AFifoWaitsForItsWriterAndASignalHeldBackInterruptsThatWait) {
    const std::string fifo = root_ + "/dir/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    PathInfo info;
    ASSERT_EQ(PathInfoFactory::create("nobody", "/s/dir/pipe", info), 1);
    // The writer starts late so that the open normally finds the FIFO without one and has to wait.
    // The stream is a temporary, closed at the end of its statement, which gives the reader its
    // end of file.
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ofstream(fifo) << "through the pipe";
    });
    const int fd = VlbLibOpenPathInfoFile(info, nullptr);
    // Joined before the ASSERT, because leaving the test with a joinable thread would end the
    // program. The 16 bytes fit the pipe's buffer, so the writer can finish before anything is
    // read.
    writer.join();
    ASSERT_GE(fd, 0) << "error " << VlbLibGetErr();
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "the tool would meet EAGAIN";
    EXPECT_EQ(ReadAndClose(fd), "through the pipe");

    // Sent before the wait began, held back by the caller and let in by the wait's mask.
    EXPECT_EQ(testkit::CheckInChild([&]() -> std::string {
                  struct sigaction action {};
                  // The handler does nothing but must exist: SIGUSR1's default action would end
                  // the child, and an ignored signal would not interrupt the wait. The flags stay
                  // zero, without SA_RESTART, so EINTR is not hidden by a restart.
                  action.sa_handler = [](int) {};
                  sigaction(SIGUSR1, &action, nullptr);
                  sigset_t usr1;
                  sigemptyset(&usr1);
                  sigaddset(&usr1, SIGUSR1);
                  sigset_t waitMask;
                  // waitMask receives the earlier mask, which has to let SIGUSR1 through for this
                  // check to work.
                  sigprocmask(SIG_BLOCK, &usr1, &waitMask);
                  // While blocked, the signal stays pending until the open waits under waitMask. A
                  // wait under the present mask would go on, as no writer comes to end it.
                  raise(SIGUSR1);
                  errno = 0;
                  if (VlbLibOpenPathInfoFile(info, &waitMask) != -1 || errno != EINTR) {
                      return "the held-back signal did not interrupt the wait";
                  }
                  return "";
              }),
              "");
}

TEST_F(PathResolution, ResolvesAPathLongerThanAThousandBytes) {
    std::string relative;
    for (int level = 0; level < 12; ++level) {
        // Twelve names of 99 characters and eleven slashes make 1,199 bytes, with each name well
        // below the limit of 255.
        relative += (level > 0 ? "/" : "") + std::string(99, static_cast<char>('a' + level));
    }
    fs::create_directories(root_ + "/" + relative);
    dir_.Write("real_share/" + relative + "/leaf.txt", "deep");
    for (const std::string leaf : {"leaf.txt", "missing.txt"}) {
        SCOPED_TRACE(leaf);
        PathInfo info;
        ASSERT_EQ(PathInfoFactory::create("nobody", "/s/" + relative + "/" + leaf, info), 1)
            << "error " << VlbLibGetErr();
        EXPECT_EQ(info.realPath, root_ + "/" + relative + "/" + leaf);
        EXPECT_GT(info.realPath.size(), 1000u);
    }
}

// A login's usual soft limit of 1,024 descriptors (systemd's and pam_limits' default): the
// kernel resolves a path of any depth within PATH_MAX with a handful, so must the walk.
TEST_F(PathResolution, ResolvesDeepPathsWithinALoginsDescriptorLimit) {
    constexpr int kDepth = 1100;  // "d/" 1,100 times: 2,200 bytes, half of PATH_MAX
    std::string relative = "deep";
    fs::create_directory(root_ + "/" + relative);
    for (int level = 0; level < kDepth; ++level) {
        relative += "/d";
        ASSERT_EQ(mkdir((root_ + "/" + relative).c_str(), 0755), 0) << std::strerror(errno);
    }
    dir_.Write("real_share/" + relative + "/leaf.txt", "deep");
    // A link halfway down, judged as folder listings judge their entries.
    const std::string half = relative.substr(0, relative.size() - kDepth);
    // Each level is the two characters /d, so cutting kDepth characters from the 2,204 of relative
    // leaves 1,104: deep and 550 levels. kDepth must stay even, or the cut would fall inside a
    // level.
    dir_.Write("real_share/" + half + "/target.txt", "half");
    fs::create_symlink("target.txt", root_ + "/" + half + "/link");
    EXPECT_EQ(
        testkit::CheckInChild([&]() -> std::string {
            // The hard limit is lowered too, which an unprivileged process can't undo, so this
            // happens in the child. A walk that held one descriptor per level would need 1,100 and
            // run out.
            const rlimit limit{1024, 1024};
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                return "setrlimit failed";
            }
            std::string report;
            PathInfo info;
            if (PathInfoFactory::create("nobody", "/s/" + relative + "/leaf.txt", info) != 1) {
                report += "deep file: resolution error " + std::to_string(VlbLibGetErr());
            } else {
                const int fd = VlbLibOpenPathInfoFile(info, nullptr);
                if (fd < 0 || ReadAndClose(fd) != "deep") {
                    report += "deep file: open error " + std::to_string(VlbLibGetErr());
                }
            }
            PathInfo folder;
            struct stat target {};
            // The link is judged from the folder halfway down. A size of 4 is that of target.txt;
            // the link's own would be 10, the length of its text.
            if (PathInfoFactory::create("nobody", "/s/" + half, folder) != 1) {
                report += "; half folder: resolution error " + std::to_string(VlbLibGetErr());
            } else if (VlbLibStatPathInfoEntry(folder, "link", target) != 1 ||
                       !S_ISREG(target.st_mode) || target.st_size != 4) {
                report += "; link halfway down: judged with errno " + std::to_string(errno) + " (" +
                          std::strerror(errno) + ")";
            }
            return report;
        }),
        "");
}

TEST_F(PathResolution, WorksAfterSwitchingToAnOrdinaryUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the identity switch needs root";
    }
    // The other user needs search permission on each folder on the way, whatever the umask gave.
    // symlink_status sees a link as a link, which keeps fs::permissions from following one.
    for (const auto& entry : fs::recursive_directory_iterator(dir_.Root())) {
        if (fs::is_directory(entry.symlink_status())) {
            fs::permissions(entry.path(), fs::perms(0755));
        }
    }
    // The iterator yields what is inside the scratch folder but not the folder itself.
    fs::permissions(dir_.Root(), fs::perms(0755));
    fs::permissions(dir_.Root() + "/shares.json", fs::perms(0644));
    // Made after the loop above, which would have opened it to 0755.
    fs::create_directory(root_ + "/private");
    fs::permissions(root_ + "/private", fs::perms(0700));
    fs::permissions(dir_.Write("real_share/root_only.txt", "root"), fs::perms(0600));

    EXPECT_EQ(testkit::CheckInChild([this]() -> std::string {
                  // Done in the child, since an ordinary user can't switch back to root. Success
                  // is 0 here, whereas create returns 1.
                  if (VlbLibUGIDSet(nullptr, "nobody") != 0) {
                      return "switch to nobody failed";
                  }
                  PathInfo info;
                  if (PathInfoFactory::create("nobody", "/s/link_in", info) != 1) {
                      return "resolution failed with error " + std::to_string(VlbLibGetErr());
                  }
                  if (info.realPath != root_ + "/dir/file.txt") {
                      return "resolved to " + info.realPath;
                  }
                  // Looking up x needs search permission on private, which has mode 0700 and
                  // belongs to root, so the resolution itself fails.
                  if (PathInfoFactory::create("nobody", "/s/private/x", info) != 0 ||
                      VlbLibGetErr() != VLB_ERR_ACCESS_DENIED) {
                      return "a folder nobody may not search was not refused as access denied";
                  }
                  // Resolving needs search permission on the folders above but no right to the
                  // file, so the refusal comes only at the open.
                  if (PathInfoFactory::create("nobody", "/s/root_only.txt", info) != 1) {
                      return "a file nobody may not read did not resolve";
                  }
                  if (VlbLibOpenPathInfoFile(info, nullptr) != -1 ||
                      VlbLibGetErr() != VLB_ERR_ACCESS_DENIED) {
                      return "a file nobody may not read was not refused as access denied";
                  }
                  return "";
              }),
              "");
}

}  // namespace
