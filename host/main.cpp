// webapi-host: serves one web-API request through the modules of a folder.
#include "command_line.h"
#include "dispatch.h"
#include "module_registry.h"

#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

namespace {

// "../modules" beside the folder of the running binary.
std::string DefaultModulesDir() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return "../modules";
    }
    std::string path(self, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1) + "../modules";
}

}  // namespace

int main(int argc, char* argv[]) {
    openlog("webapi-host", LOG_PID | LOG_PERROR, LOG_USER);
    CommandLine line;
    std::string error;
    if (!ParseCommandLine(argc, argv, line, error)) {
        std::fprintf(stderr, "webapi-host: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    ModuleRegistry registry;
    registry.LoadFolder(line.modulesDir.empty() ? DefaultModulesDir() : line.modulesDir);
    const std::string envelope = Dispatch(registry, line);
    if (std::printf("%s\n", envelope.c_str()) < 0 || std::fflush(stdout) != 0) {
        return 1;
    }
    return 0;
}
