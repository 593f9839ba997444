// Figures of a whole request process and of the worker's output parsing.
#include "tool_output.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Returns the raw wait status, not an exit code. The list is taken by value because the program's
// path is put in front of it, and the caller's arguments then follow as argv[1] onwards.
int RunHostQuietly(std::vector<std::string> args) {
    args.insert(args.begin(), HOST_BINARY);
    std::vector<char*> argv;
    for (std::string& arg : args) {
        // These pointers point into the strings of args, so args must not grow or change until the
        // spawn is done.
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The redirections are applied in the child alone, so the benchmark's own output still
    // appears.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // Waiting here makes one pass cover the process from spawn to exit and leaves no zombie
    // behind.
    waitpid(pid, &status, 0);
    return status;
}

// Load the module, switch identity, look the task up, answer: one status request.
void BM_StatusRequestProcess(benchmark::State& state) {
    const std::string user = getenv("USER") != nullptr ? getenv("USER") : "root";
    for (auto _ : state) {
        benchmark::DoNotOptimize(RunHostQuietly(
            {"--user", user, "ZUVO.Tarnel.MD5", "1", "status", "taskid=0123456789abcdef0123456789abcdef"}));
    }
}
BENCHMARK(BM_StatusRequestProcess)->Unit(benchmark::kMillisecond);

void BM_DigestFromLongOutput(benchmark::State& state) {
    // The line is 5 + 3000 + 3 + 32 + 1 = 3041 bytes, so it is appended in pieces of 1023, 1023
    // and 995 bytes.
    const std::string line = "MD5(/" + std::string(3000, 'p') + ")= d41d8cd98f00b204e9800998ecf8427e\n";
    for (auto _ : state) {
        Tarnel::ToolOutputTail tail(1023);
        for (std::size_t at = 0; at < line.size(); at += 1023) {
            const std::size_t length = std::min<std::size_t>(1023, line.size() - at);
            tail.Append(line.data() + at, length);
        }
        std::string digest;
        benchmark::DoNotOptimize(Tarnel::ExtractDigest(tail.Text(), digest));
    }
}
BENCHMARK(BM_DigestFromLongOutput);

}  // namespace
