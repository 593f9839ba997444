// Runs the real webapi-host binary as a separate process.
#pragma once

#include <json/value.h>

#include <map>
#include <string>
#include <vector>

namespace e2e {

struct HostResult {
    int exitStatus = -1;
    std::string out;
    std::string err;
    Json::Value envelope;
};

// Runs webapi-host with the arguments, the environment of this process plus `env`.
HostResult RunHost(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env);

}  // namespace e2e
