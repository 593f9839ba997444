// Small pieces that several fakes share when they render events.
#pragma once

#include "platform_fakes.h"

#include <csignal>
#include <stdexcept>
#include <string>

namespace fakes {

inline std::string TextOrNull(const char* text) { return text == nullptr ? "null" : text; }

inline std::string BoolText(bool value) { return value ? "true" : "false"; }

inline void ThrowIfNamed(const std::string& configured, const std::string& operation) {
    FaultPoint(operation);
    if (configured == operation) {
        throw std::runtime_error("fake " + operation + " failure");
    }
}

// True when SIGTERM was raised for this operation.
inline bool RaiseSigTermIfNamed(const std::string& configured, const std::string& operation) {
    if (configured != operation) {
        return false;
    }
    std::raise(SIGTERM);
    return true;
}

}  // namespace fakes
