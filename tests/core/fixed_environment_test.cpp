// Workers and tools start with a small fixed environment: nothing a web server handed to the
// request (credentials above all) reaches them, not even in the bytes /proc/PID/environ shows.
#include "corx_core.h"
#include "read_file.h"
#include "scratch_dir.h"
#include "wait_until.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

struct WorkerReport {
    std::vector<std::string> environ;  // what the worker's environ holds
    std::string proc;                  // the bytes of its /proc/self/environ
};

// Runs the reporter with exactly this environment and reads what its worker wrote.
WorkerReport RunReporter(const std::string& reportPath, std::vector<std::string> environment) {
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string program = REPORTER;
    std::string report = reportPath;
    char* argv[] = {program.data(), report.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, envp.data()), 0);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    testkit::WaitUntil([&] { return CORXFileExist(reportPath.c_str()) != 0; },
                       std::chrono::seconds(60));
    const std::string text = testkit::ReadFile(reportPath);
    const std::size_t separator = text.find("--\n");
    WorkerReport parsed;
    if (separator == std::string::npos) {
        ADD_FAILURE() << "the worker never reported";
        return parsed;
    }
    std::istringstream lines(text.substr(0, separator));
    for (std::string line; std::getline(lines, line);) {
        parsed.environ.push_back(line);
    }
    parsed.proc = text.substr(separator + 3);
    return parsed;
}

std::vector<std::string> NonEmptyEntries(const std::string& block) {
    std::vector<std::string> entries;
    std::istringstream in(block);
    for (std::string entry; std::getline(in, entry, '\0');) {
        if (!entry.empty()) {
            entries.push_back(entry);
        }
    }
    return entries;
}

}  // namespace

TEST(WorkerEnvironment, HoldsOnlyPathLocaleAndSettingsAndOverwritesWhatExecGave) {
    ScratchDir dir;
    const std::string root = "ZUVO_TASK_ROOT=" + dir.Path("");
    const std::vector<std::string> fixed = {kPath, "LC_ALL=C", root, "ZUVO_TASK_CAP=7"};
    struct Case {
        const char* name;
        std::vector<std::string> given;
        // false: the fixed one is larger than what exec gave, so it lives elsewhere
        bool shownInProc;
    };
    const Case cases[] = {
        {"credentials among the request's variables",
         {"HTTP_AUTHORIZATION=Basic bm9ib2R5OnMzY3JldA==", "HTTP_COOKIE=_sid=c00kie", root,
          "PATH=/opt/bin", "HOME=/root", "ZUVO_TASK_CAP=7",
          "AUTH_TOKEN=t0ken-" + std::string(200, 'x')},
         true},
        {"a fixed environment larger than the given one",
         {root, "ZUVO_TASK_CAP=7", "K=s3cret"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WorkerReport report =
            RunReporter(dir.Path(std::string("report-") + (c.shownInProc ? "a" : "b")), c.given);
        EXPECT_EQ(report.environ, fixed);
        EXPECT_EQ(NonEmptyEntries(report.proc), c.shownInProc ? fixed : std::vector<std::string>());
        for (const char* secret :
             {"bm9ib2R5OnMzY3JldA", "HTTP_", "c00kie", "t0ken", "s3cret", "/opt/bin"}) {
            EXPECT_EQ(report.proc.find(secret), std::string::npos) << secret;
        }
    }
}

TEST(ToolEnvironment, IsPathAndLocaleOnly) {
    setenv("HTTP_AUTHORIZATION", "Basic bm9ib2R5OnMzY3JldA==", 1);
    setenv("ZUVO_TASK_CAP", "7", 1);
    FILE* env = CORXPopen("/usr/bin/env", "r", nullptr);
    unsetenv("HTTP_AUTHORIZATION");
    unsetenv("ZUVO_TASK_CAP");
    ASSERT_NE(env, nullptr);
    std::string out;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, env)) > 0;) {
        out.append(buffer, got);
    }
    EXPECT_EQ(CORXPclose(env), 0);
    EXPECT_EQ(out, kPath + "\nLC_ALL=C\n");
}
