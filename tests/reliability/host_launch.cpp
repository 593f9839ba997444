#include "host_launch.h"

#include "host_process.h"

#include <fcntl.h>
#include <spawn.h>

#include <cstring>
#include <stdexcept>

namespace reliability {

namespace {

std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

LaunchedHost LaunchHost(const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env,
                        const std::string& outputPrefix) {
    std::vector<std::string> argStrings = {HOST_BINARY};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<std::string> envStrings = EnvironmentWith(env);
    std::vector<char*> argv = Pointers(argStrings);
    std::vector<char*> envp = Pointers(envStrings);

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
        posix_spawn(&host.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(spawned));
    }
    return host;
}

}  // namespace reliability
