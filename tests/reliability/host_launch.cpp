/*
 * Starts the host binary with posix_spawn and returns without waiting for it. The child reads
 * /dev/null and writes its two output streams to files named after the prefix, emptied if they
 * exist. Collecting the child by its pid is left to the caller.
 */
#include "host_launch.h"

#include "host_process.h"
#include "process_run.h"

#include <fcntl.h>
#include <spawn.h>

#include <cstring>
#include <stdexcept>

namespace reliability {

LaunchedHost LaunchHost(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env,
                        const std::string& outputPrefix) {
    std::vector<std::string> argStrings = {testkit::HostBinary()};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    // These pointers lead into argStrings, which must be complete before the loop and outlive the
    // spawn: a later insert could move the strings.
    std::vector<char*> argv;
    for (std::string& arg : argStrings) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const testkit::Environment environment(env);

    LaunchedHost host;
    host.outPath = outputPrefix + ".out";
    host.errPath = outputPrefix + ".err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, host.outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, host.errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned =
        posix_spawn(&host.pid, argv[0], &actions, nullptr, argv.data(), environment.envp());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno. The actions are already
    // destroyed, so the throw leaks nothing.
    if (spawned != 0) {
        throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(spawned));
    }
    return host;
}

}  // namespace reliability
