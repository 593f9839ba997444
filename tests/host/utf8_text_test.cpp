// Text made valid UTF-8 for answers: one U+FFFD per byte outside a well-formed sequence,
// so no byte is merged with the ones after it and distinct names stay distinct.
#include "zuvo_utf8_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// U+FFFD in UTF-8. It takes three bytes, so a text of nothing but bad bytes grows to three times
// its length.
const std::string kR = "\xef\xbf\xbd";

// In the row with "\xe2\x82." the lead byte needs two continuation bytes and finds one, so it is
// replaced alone; the byte after it is then a bare continuation and is replaced too. In the last
// row only 0xe2 goes, and the pair 0xc3 0xa9 behind it survives.
TEST(Utf8Text, ReplacesEachByteOutsideAWellFormedSequence) {
    const struct {
        const char* name;
        std::string text;
        std::string valid;  // the text itself when it is well-formed
    } rows[] = {
        {"ASCII and NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"two bytes", "\xc3\xa9", "\xc3\xa9"},
        {"three bytes", "\xe9\xb4\xa9", "\xe9\xb4\xa9"},
        {"four bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"highest scalar", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"last before the surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
        {"Latin-1 around ASCII", "\xe9t\xe9", kR + "t" + kR},
        {"truncated three bytes before ASCII", "\xe2\x82.", kR + kR + "."},
        {"truncated four bytes at the end", "\xf0\x9f\x98", kR + kR + kR},
        {"bare continuation",
         "\x80"
         "a\xbf",
         kR + "a" + kR},
        {"bare 0xff and 0xfe", "\xff\xfe", kR + kR},
        {"overlong two bytes", "\xc0\xaf", kR + kR},
        {"overlong three bytes", "\xe0\x80\xaf", kR + kR + kR},
        {"overlong four bytes", "\xf0\x8f\xbf\xbf", kR + kR + kR + kR},
        {"surrogate", "\xed\xa0\x80", kR + kR + kR},
        {"past U+10FFFF", "\xf4\x90\x80\x80", kR + kR + kR + kR},
        {"lead of five bytes", "\xf8\x88\x80\x80\x80", kR + kR + kR + kR + kR},
        {"lead then a new sequence", "\xe2\xc3\xa9", kR + "\xc3\xa9"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(zuvo::ValidUtf8(row.text), row.valid) << row.name;
        // The check and the repair must agree: a text counts as UTF-8 exactly when the repair
        // leaves it unchanged.
        EXPECT_EQ(zuvo::IsUtf8(row.text), row.valid == row.text) << row.name;
    }
}

// Keys are repaired like values, and the number 7 passes through untouched.
TEST(Utf8Text, ReplacesInEveryStringAndKeyOfAValue) {
    Json::Value value;
    value["ok"] = "\xc3\xa9";
    value["list"].append("\xff");
    value["list"].append(7);
    value["\xfe"]["inner"] = "x\xe2\x82";
    Json::Value expected;
    expected["ok"] = "\xc3\xa9";
    expected["list"].append(kR);
    expected["list"].append(7);
    expected[kR]["inner"] = "x" + kR + kR;
    EXPECT_EQ(zuvo::ValidUtf8Json(value), expected);
    // A second pass changes nothing, because the replacement character is itself well-formed.
    EXPECT_EQ(zuvo::ValidUtf8Json(expected), expected);
}

}  // namespace
