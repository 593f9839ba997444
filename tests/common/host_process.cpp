#include "host_process.h"

#include "scratch_dir.h"

#include <fstream>

namespace testkit {

std::string HostBinary() { return HOST_BINARY; }

std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& env) {
    return Environment(env).entries();
}

HostRun RunHost(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv = {HostBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, Environment(env), Streams{"/dev/null", true});
}

HostRun RunCgiHost(const std::map<std::string, std::string>& env, const std::string& body) {
    // A file rather than a pipe: a body larger than a pipe holds may be left unread.
    ScratchDir scratch;
    std::ofstream(scratch.Path("body"), std::ios::binary) << body;
    return Run({HostBinary()}, Environment(env), Streams{scratch.Path("body"), true});
}

}  // namespace testkit
