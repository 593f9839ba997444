/*
 * Pins down two helpers for a tool's output: a tail buffer that holds no more than a set number of
 * bytes, and a parser that takes a digest from the end of a text. The parser's cases each change
 * one detail around the same 32 digits.
 */
#include "tool_output.h"

#include <gtest/gtest.h>

namespace {

TEST(ToolOutputTailTest, KeepsTheLastBytesOnly) {
    Tarnel::ToolOutputTail tail(5);
    tail.Append("abc", 3);
    EXPECT_EQ(tail.Text(), "abc");
    // Seven bytes against a limit of five: the oldest two, "ab", drop out.
    tail.Append("defg", 4);
    EXPECT_EQ(tail.Text(), "cdefg");
    // One append longer than the limit replaces the whole tail.
    tail.Append("0123456789", 10);
    EXPECT_EQ(tail.Text(), "56789");
}

TEST(ExtractDigestTest, AcceptsOnlyAFinalHexDigest) {
    const std::string hex = "0123456789abcdefABCDEF0123456789";
    const std::vector<std::pair<std::string, bool>> cases = {
        {"MD5(x)= " + hex + "\n", true},
        {"MD5(x)= " + hex, true},
        {"MD5(a = b)= " + hex + "\n", true},
        {"MD5(x)= " + hex + "\n\n", false},
        {"MD5(x)= " + hex + " \n", false},
        {"MD5(x)=" + hex + "\n", false},
        {"MD5(x)= \n", false},
        {"", false},
        {"= " + hex.substr(0, 31) + "\n", false},
        {"= " + hex + "0\n", false},
    };
    for (const auto& [output, accepted] : cases) {
        // Preset so that a rejected output is also shown to leave the caller's string alone.
        std::string digest = "unchanged";
        EXPECT_EQ(Tarnel::ExtractDigest(output, digest), accepted) << output;
        EXPECT_EQ(digest, accepted ? hex : "unchanged") << output;
    }
}

}  // namespace
