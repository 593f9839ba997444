// Runs the real webapi-host binary as a separate process.
#pragma once

#include <string>
#include <vector>

struct HostRun {
    int status = -1;  // as waitpid reports it
    std::string out;
    std::string err;
};

HostRun RunHost(const std::vector<std::string>& args);
