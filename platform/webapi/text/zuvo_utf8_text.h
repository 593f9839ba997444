// Text that is valid UTF-8 whatever bytes it was made of, for JSON answers: a byte that
// does not belong to a well-formed sequence becomes U+FFFD on its own, never merged with the
// bytes after it, so two names that differ keep differing.
#pragma once

#include <json/value.h>

#include <string>
#include <string_view>

namespace zuvo {

// Whether every byte belongs to a well-formed UTF-8 sequence (no overlong forms, no
// surrogates, nothing above U+10FFFF, nothing cut short).
bool IsUtf8(std::string_view text);

// The text with each byte outside a well-formed sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

// The value with every string and object key made valid UTF-8 as ValidUtf8 does; the value
// itself when it holds nothing to replace.
Json::Value ValidUtf8Json(const Json::Value& value);

}  // namespace zuvo
