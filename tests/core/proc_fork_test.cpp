#include "corx_core.h"
#include "scratch_dir.h"
#include "wait_until.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string LinkTarget(const std::string& path) {
    char buffer[4096];
    ssize_t n = readlink(path.c_str(), buffer, sizeof buffer - 1);
    return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

std::string OpenDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return "?";
    }
    std::vector<int> fds;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.' && std::stoi(entry->d_name) != dirfd(dir)) {
            fds.push_back(std::stoi(entry->d_name));
        }
    }
    closedir(dir);
    std::sort(fds.begin(), fds.end());
    std::string list;
    for (int fd : fds) {
        list += (list.empty() ? "" : ",") + std::to_string(fd);
    }
    return list;
}

std::string StatusField(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            return line.substr(line.find_first_not_of(" \t", name.size() + 1));
        }
    }
    return "";
}

std::string FdInfoField(int fd, const std::string& name) {
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    std::string line;
    while (std::getline(info, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            return line.substr(line.find_first_not_of(" \t", name.size() + 1));
        }
    }
    return "";
}

// Runs in the forked worker: reports what it sees, then waits to be killed.
[[noreturn]] void ReportAndWait(const std::string& reportPath) {
    std::string report =
        "fd0=" + LinkTarget("/proc/self/fd/0") + "\n" + "fd1=" + LinkTarget("/proc/self/fd/1") +
        "\n" + "fd2=" + LinkTarget("/proc/self/fd/2") + "\n" + "open=" + OpenDescriptors() + "\n" +
        "fd3=" + LinkTarget("/proc/self/fd/3") + "\n" + "fd4=" + LinkTarget("/proc/self/fd/4") +
        "\n" + "fd3flags=" + FdInfoField(3, "flags") + "\n" +
        "fd4flags=" + FdInfoField(4, "flags") + "\n" + "blocked=" + StatusField("SigBlk") + "\n";
    std::string partial = reportPath + ".partial";
    std::ofstream(partial) << report;
    std::rename(partial.c_str(), reportPath.c_str());
    for (;;) {
        pause();
    }
}

std::map<std::string, std::string> WaitForReport(const std::string& path) {
    // Generous: only a machine that has stalled for a minute gets here without a report.
    testkit::WaitUntil([&] { return CORXFileExist(path.c_str()) != 0; }, std::chrono::seconds(60));
    std::map<std::string, std::string> fields;
    std::ifstream report(path);
    std::string line;
    while (std::getline(report, line)) {
        size_t eq = line.find('=');
        fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

struct KillOnExit {
    pid_t pid;
    ~KillOnExit() { kill(pid, SIGKILL); }
};

}  // namespace

TEST(CorxProcFork, WorkerIsDetachedWithNullStreamsItsPlaceAndItsSlotFolder) {
    ScratchDir dir;
    setenv("ZUVO_TASK_ROOT", dir.Path("").c_str(), 1);
    const std::string reportPath = dir.Path("report");
    int inheritable = open(dir.Path("held-open").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(inheritable, 3);
    sigset_t usr1;
    sigset_t previous;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, &previous);

    pid_t pid = CORXProcFork();
    if (pid == 0) {
        ReportAndWait(reportPath);
    }
    int forkErr = errno;
    unsetenv("ZUVO_TASK_ROOT");
    pid_t leadsGroup = getpgid(pid);
    pid_t leadsSession = getsid(pid);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    close(inheritable);
    ASSERT_GT(pid, 0) << std::strerror(forkErr);
    KillOnExit cleanup{pid};

    EXPECT_EQ(leadsGroup, pid);
    EXPECT_EQ(leadsSession, pid);
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    std::map<std::string, std::string> report = WaitForReport(reportPath);
    ASSERT_FALSE(report.empty()) << "the worker never reported";
    EXPECT_EQ(report["fd0"], "/dev/null");
    EXPECT_EQ(report["fd1"], "/dev/null");
    EXPECT_EQ(report["fd2"], "/dev/null");
    EXPECT_EQ(report["open"], "0,1,2,3,4");
    const std::string userFolder = dir.Path("zuvo-workers-") + std::to_string(getuid());
    EXPECT_EQ(report["fd3"], userFolder + "/worker-0");
    EXPECT_EQ(report["fd4"], userFolder);
    for (const char* fd : {"fd3flags", "fd4flags"}) {
        EXPECT_TRUE(std::stoul(report[fd], nullptr, 8) & O_CLOEXEC)
            << fd << ": the worker's tools must hold none of its places";
    }
    unsigned long long blocked = std::stoull(report["blocked"], nullptr, 16);
    EXPECT_TRUE(blocked & (1ULL << (SIGUSR1 - 1))) << "the caller's signal mask must carry over";
}
