/*
 * Runs the host binary once and returns its raw wait status with all it wrote to stdout and
 * stderr. The output goes to files that are read only after the process has ended, so a long log
 * cannot fill a pipe and block the host. Its stdin is /dev/null, so it cannot wait for typed
 * input.
 */
#include "host_run.h"

#include "scratch_dir.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

HostRun RunHost(const std::vector<std::string>& args) {
    ScratchDir dir;
    const std::string outPath = dir.Path("stdout");
    const std::string errPath = dir.Path("stderr");
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(HOST_BINARY));
    for (const std::string& arg : args) {
        // The pointers borrow the strings of args, which outlive the spawn; the null entry added
        // below ends the list.
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, HOST_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so any value but 0 means that there is no child
    // to wait for.
    if (rc != 0) {
        throw std::runtime_error("cannot start " HOST_BINARY);
    }
    HostRun run;
    // A signal can interrupt the wait; without the retry the files might be read before the host
    // has finished writing.
    while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
    }
    run.out = ReadFile(outPath);
    run.err = ReadFile(errPath);
    return run;
}
