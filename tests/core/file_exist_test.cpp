#include "corx_core.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

TEST(CorxFileExist, FollowsSymlinksToTheirTarget) {
    ScratchDir dir;
    std::ofstream(dir.Path("file")) << "x";
    ASSERT_EQ(symlink(dir.Path("file").c_str(), dir.Path("good-link").c_str()), 0);
    ASSERT_EQ(symlink(dir.Path("gone").c_str(), dir.Path("dangling-link").c_str()), 0);

    struct Case {
        std::string path;
        int expected;
    };
    const Case cases[] = {
        {dir.Path("file"), 1},          {dir.Path(""), 1},
        {dir.Path("good-link"), 1},     {dir.Path("missing"), 0},
        {dir.Path("dangling-link"), 0}, {dir.Path("file/below"), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CORXFileExist(c.path.c_str()), c.expected) << c.path;
    }
    EXPECT_EQ(CORXFileExist(nullptr), 0);
}
