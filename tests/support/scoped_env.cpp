/*
 * Remembers a variable's state at construction and restores it at destruction, an empty optional
 * meaning unset.
 */
#include "scoped_env.h"

#include <cstdlib>
#include <utility>

namespace {

void Apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        setenv(name.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name.c_str());
    }
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
    const char* current = std::getenv(name_.c_str());
    if (current != nullptr) {
        // Copied before Apply runs, as setenv may invalidate getenv's pointer.
        previous_ = current;
    }
    Apply(name_, value);
}

ScopedEnv::~ScopedEnv() { Apply(name_, previous_); }
