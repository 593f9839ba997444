/*
 * Runs body in a forked child and brings its string back through a pipe, adding a note when the
 * child is killed or exits with a nonzero status.
 */
#include "child_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

std::string RunInChild(const std::function<std::string()>& body) {
    int channel[2];
    if (pipe(channel) != 0) {
        return "pipe failed";
    }
    pid_t child = fork();
    if (child < 0) {
        return "fork failed";
    }
    if (child == 0) {
        close(channel[0]);
        std::string report = body();
        size_t written = 0;
        while (written < report.size()) {
            ssize_t n = write(channel[1], report.data() + written, report.size() - written);
            if (n <= 0) {
                break;
            }
            written += static_cast<size_t>(n);
        }
        // _exit skips the exit handlers and buffered output inherited from the parent, which would
        // otherwise run or appear twice.
        _exit(0);
    }
    // While the parent keeps its own write end open, read can never return 0 and the loop below
    // would not end.
    close(channel[1]);
    std::string report;
    char chunk[512];
    ssize_t n;
    // The pipe is drained before waitpid, because a report larger than the pipe's capacity would
    // block the child in write.
    while ((n = read(channel[0], chunk, sizeof chunk)) != 0) {
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            break;
        }
        report.append(chunk, static_cast<size_t>(n));
    }
    close(channel[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        report += " (child did not exit cleanly, status " + std::to_string(status) + ")";
    }
    return report;
}
