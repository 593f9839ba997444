// Sets or removes an environment setting for one test's lifetime.
#pragma once

#include <optional>
#include <string>

class ScopedEnv {
public:
    // No value removes the setting.
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};
