// Runs a check in a forked child, for tests that change the process's identity.
#pragma once

#include <functional>
#include <string>

// The child's report: empty when the body returned "", else what failed
// (or how the child died).
std::string RunInChild(const std::function<std::string()>& body);
