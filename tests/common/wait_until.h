// Polls a condition until it holds or a deadline passes.
#pragma once

#include <chrono>
#include <functional>

namespace testkit {

// Whether the condition held before the limit passed; it is asked once more at the deadline.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit,
               std::chrono::microseconds interval = std::chrono::milliseconds(10));

}  // namespace testkit
