/*
 * Starts the host with posix_spawn on an environment built from the given map, with its three
 * standard streams bound to files in a scratch folder. The body is written before the start, and
 * the two outputs are read after the process has ended, so neither side can block the other.
 */
#include "cgi_process.h"

#include "scratch_dir.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

// A file that is absent or empty gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

HostRun RunCgiHost(const std::map<std::string, std::string>& env, const std::string& body) {
    std::vector<std::string> envStrings = EnvironmentWith(env);
    std::vector<char*> envp;
    for (std::string& entry : envStrings) {
        // These pointers lead into envStrings, which must neither change nor go away before the
        // spawn.
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    // Files rather than pipes: a body larger than a pipe holds may be left unread.
    ScratchDir scratch;
    // The unnamed stream closes at the end of this statement, so the whole body is on disk before
    // the child opens it.
    std::ofstream(scratch.Path("body"), std::ios::binary) << body;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, scratch.Path("body").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, scratch.Path("out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, scratch.Path("err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string binary = HOST_BINARY;
    char* argv[] = {binary.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // posix_spawn returns its error number and need not set errno.
        throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(spawned));
    }
    HostRun run;
    // A signal may interrupt the wait; giving up then would read outputs still being written.
    while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
    }
    run.out = ReadFile(scratch.Path("out"));
    run.err = ReadFile(scratch.Path("err"));
    return run;
}
