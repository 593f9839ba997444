// Small pieces that several fakes share when they render events.
#pragma once

#include <stdexcept>
#include <string>

namespace fakes {

inline std::string TextOrNull(const char* text) { return text == nullptr ? "null" : text; }

inline std::string BoolText(bool value) { return value ? "true" : "false"; }

inline void ThrowIfNamed(const std::string& configured, const std::string& operation) {
    if (configured == operation) {
        throw std::runtime_error("fake " + operation + " failure");
    }
}

}  // namespace fakes
