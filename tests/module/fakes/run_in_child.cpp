/*
 * Runs a function in a forked child and returns the raw wait status, which the caller decodes with
 * WIFEXITED and its kin. Exit code 77 means the body returned and 78 that it threw; other endings
 * are the body's own doing.
 */
#include "platform_fakes.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <system_error>

namespace fakes {

int RunInChild(const std::function<void()>& body) {
    // Text still buffered at the fork would be copied into the child and could be printed twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (pid == 0) {
        // Keeps signals that the code under test sends to its group off the test runner.
        setpgid(0, 0);
        try {
            body();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "RunInChild: body threw: %s\n", error.what());
            _exit(78);
        } catch (...) {
            std::fputs("RunInChild: body threw\n", stderr);
            _exit(78);
        }
        _exit(77);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "waitpid");
        }
    }
    return status;
}

}  // namespace fakes
