#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "child_process.h"
#include "scoped_env.h"
#include "shares_file.h"
#include "temp_dir.h"
#include "vlb_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A share "s" whose configured path is a symlink to its real folder, with
// symlinks that stay inside it and ones that lead out to a sibling folder.
class PathResolution : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path top = dir_.path();
        root_ = (top / "real_share").string();
        fs::create_directories(top / "outside");
        dir_.write("outside/secret.txt", "secret");
        fs::create_directories(root_ + "/dir/sub");
        dir_.write("real_share/dir/file.txt", "data");
        for (const char* name : {"with space", "a,b", "x= y", "new\nline"}) {
            dir_.write("real_share/"s + name, "odd");
        }
        fs::create_symlink("dir/file.txt", root_ + "/link_in");
        fs::create_symlink("dir", root_ + "/dir_link_in");
        fs::create_symlink(top / "outside/secret.txt", root_ + "/link_abs_out");
        fs::create_symlink("../outside/secret.txt", root_ + "/link_rel_out");
        fs::create_symlink("../outside", root_ + "/dir_link_out");
        fs::create_symlink("nowhere", root_ + "/dangling");
        fs::create_directory_symlink(root_, top / "share_link");
        shares_.emplace("ZUVO_SHARES",
                        dir_.write("shares.json",
                                   SharesFileText({{"s", (top / "share_link").string(), {"*"}}})));
    }

    TempDir dir_;
    std::string root_;
    std::optional<ScopedEnv> shares_;
};

struct ResolveCase {
    std::string path;
    int error;             // 0 when the path resolves
    std::string relative;  // the expected path below the share's folder
    std::string fileName;
};

TEST_F(PathResolution, ResolvesInsideTheShareAndRefusesEveryWayOut) {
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
        {"/s/dangling", VLB_ERR_OUTSIDE_SHARE, "", ""},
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

TEST_F(PathResolution, ResolvesAPathLongerThanAThousandBytes) {
    std::string relative;
    for (int level = 0; level < 12; ++level) {
        relative += (level > 0 ? "/" : "") + std::string(99, static_cast<char>('a' + level));
    }
    fs::create_directories(root_ + "/" + relative);
    dir_.write("real_share/" + relative + "/leaf.txt", "deep");
    for (const std::string leaf : {"leaf.txt", "missing.txt"}) {
        SCOPED_TRACE(leaf);
        PathInfo info;
        ASSERT_EQ(PathInfoFactory::create("nobody", "/s/" + relative + "/" + leaf, info), 1)
            << "error " << VlbLibGetErr();
        EXPECT_EQ(info.realPath, root_ + "/" + relative + "/" + leaf);
        EXPECT_GT(info.realPath.size(), 1000u);
    }
}

TEST_F(PathResolution, WorksAfterSwitchingToAnOrdinaryUser) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "the identity switch needs root";
    }
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
        if (entry.is_directory() && !entry.is_symlink()) {
            fs::permissions(entry.path(), fs::perms(0755));
        }
    }
    fs::permissions(dir_.path(), fs::perms(0755));
    fs::permissions(dir_.path() + "/shares.json", fs::perms(0644));
    fs::create_directory(root_ + "/private");
    fs::permissions(root_ + "/private", fs::perms(0700));

    EXPECT_EQ(RunInChild([this]() -> std::string {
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
                  if (PathInfoFactory::create("nobody", "/s/private/x", info) != 0 ||
                      VlbLibGetErr() != VLB_ERR_ACCESS_DENIED) {
                      return "a folder nobody may not search was not refused as access denied";
                  }
                  return "";
              }),
              "");
}

}  // namespace
