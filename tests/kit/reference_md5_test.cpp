/*
 * Checks the reference digests that other tests compare the API's answers with, for text held in
 * memory and for files. Unreadable input must throw, so that it can't pass for a digest.
 */
#include "reference_md5.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

namespace {

TEST(ReferenceMd5, GivesTheKnownDigests) {
    EXPECT_EQ(testkit::Md5OfText(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(testkit::Md5OfText("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // The length of 3 keeps the zero byte; without it the string would end after "a".
    EXPECT_EQ(testkit::Md5OfText(std::string("a\0b", 3)), "70350f6027bce3713f6b76473084309b");
}

// Names that a shell command line would split, expand or end early.
TEST(ReferenceMd5, TakesAnyFileName) {
    const ScratchDir scratch;
    for (const std::string name : {"it's a name", "quote\"d; $(false) `x`", "line\nbreak", "-r"}) {
        // The temporary stream is closed at the end of the statement, so the content is on disk
        // before it is hashed.
        std::ofstream(scratch.Path(name), std::ios::binary) << "abc";
        EXPECT_EQ(testkit::ReferenceMd5(scratch.Path(name)), "900150983cd24fb0d6963f7d28e17f72")
            << name;
    }
}

TEST(ReferenceMd5, ThrowsForAFileThatCannotBeRead) {
    const ScratchDir scratch;
    EXPECT_THROW(testkit::ReferenceMd5(scratch.Path("missing")), std::runtime_error);
    EXPECT_THROW(testkit::ReferenceMd5(scratch.Root()), std::runtime_error);
}

}  // namespace
