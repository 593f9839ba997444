#include "front_setting.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

int FrontSetting(const char* name, int low, int high, int fallback) {
    const char* text = std::getenv(name);
    const std::string_view value = text != nullptr ? text : "";
    int number = 0;
    const auto result = std::from_chars(value.data(), value.data() + value.size(), number);
    const bool valid = !value.empty() && result.ec == std::errc() &&
                       result.ptr == value.data() + value.size() && number >= low && number <= high;
    return valid ? number : fallback;
}
