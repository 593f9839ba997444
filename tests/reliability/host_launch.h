// webapi-host started in the background with its output going to files, so
// that a test can signal it at any moment of its request.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace reliability {

struct LaunchedHost {
    pid_t pid = -1;
    std::string outPath;
    std::string errPath;
};

// The environment is this process's, with `env` added or replaced; the
// output files are outputPrefix.out and outputPrefix.err.
LaunchedHost LaunchHost(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env,
                        const std::string& outputPrefix);

}  // namespace reliability
