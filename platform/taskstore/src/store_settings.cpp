#include "store_internal.h"

#include <cstdlib>

namespace KRT::detail {

namespace {

constexpr std::int64_t kDefaultGraceSeconds = 600;
// A hard limit far above any normal use; the grace period is what keeps a store small.
constexpr std::int64_t kDefaultCap = 10000;
constexpr std::size_t kMaxDigits = 12;

// Plain decimal digits only; anything else counts as unset.
std::optional<std::int64_t> readCount(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    std::int64_t value = 0;
    std::size_t digits = 0;
    for (const char* c = text; *c != '\0'; ++c, ++digits) {
        if (*c < '0' || *c > '9' || digits == kMaxDigits) {
            return std::nullopt;
        }
        value = value * 10 + (*c - '0');
    }
    return value;
}

}  // namespace

std::int64_t graceSeconds() {
    return readCount("ZUVO_TASK_GRACE_SECONDS").value_or(kDefaultGraceSeconds);
}

std::size_t finishedTaskCap() {
    std::int64_t cap = readCount("ZUVO_TASK_CAP").value_or(kDefaultCap);
    return static_cast<std::size_t>(cap > 0 ? cap : kDefaultCap);
}

}  // namespace KRT::detail
