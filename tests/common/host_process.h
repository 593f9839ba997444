// Runs the real webapi-host binary as a separate process, its output read
// through pipes as a web server would (a worker that kept them open would hang the run).
#pragma once

#include <map>
#include <string>
#include <vector>

struct HostRun {
    int status = -1;  // as waitpid reports it
    std::string out;
    std::string err;
};

// This process's environment as NAME=VALUE entries, with `env` added or replaced.
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& env);

// The environment is this process's, with `env` added or replaced.
HostRun RunHost(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {});
