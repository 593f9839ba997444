/*
 * Reads a version strictly: "12" passes; "12a" fails, though version then already holds 12.
 */
#include "request.h"

#include <charconv>

bool ParseVersion(const std::string& text, int& version) {
    const char* end = text.data() + text.size();
    auto result = std::from_chars(text.data(), end, version);
    return !text.empty() && result.ec == std::errc() && result.ptr == end;
}
