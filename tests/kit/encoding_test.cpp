/*
 * Checks the Base64 encoder and the Basic authorization header built on it, with inputs of each
 * length modulo 3.
 */
#include "http_client.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64, EncodesTheStandardVectors) {
    const std::pair<const char*, const char*> cases[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(testkit::Base64(plain), encoded) << plain;
    }
    // The explicit length keeps the zero byte. The bits of ff 00 fe regroup as 63, 48, 3, 62,
    // which gives "/wD+" and covers both non-alphanumeric characters.
    EXPECT_EQ(testkit::Base64(std::string("\xff\x00\xfe", 3)), "/wD+");
    EXPECT_EQ(testkit::BasicAuthorization("Aladdin", "open sesame"),
              "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

}  // namespace
