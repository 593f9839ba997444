/*
 * Measures a process at its ptrace exit stop, when its address space and /proc entries can still
 * be read. RunProbed starts a program as a tracee with its output on a pipe, while ProbeUntilExit
 * attaches to one that already runs. Both ask for an exit stop and then hand the pid to
 * FollowToExit, which resumes the process after every stop, fills the figures at the exit stop and
 * returns the final wait status. The exit-stop option must be set before the process ends, or the
 * figures stay at zero.
 */
#include "exit_probe.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>

namespace bench {

namespace {

// A file mapped in several segments has a line for each, so the set counts it once. Lines without
// " /", such as [heap] or anonymous memory, are passed over.
int CountMappedFiles(const std::string& dir) {
    std::ifstream maps(dir + "/maps");
    std::set<std::string> files;
    std::string line;
    while (std::getline(maps, line)) {
        const std::size_t path = line.find(" /");
        if (path != std::string::npos) {
            files.insert(line.substr(path + 1));
        }
    }
    return static_cast<int>(files.size());
}

// The tenth field of /proc/PID/stat, counted past the command's name, which may hold spaces.
long ReadMinorFaults(const std::string& dir) {
    std::ifstream stat(dir + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The last ')' ends the name, since the name itself may hold one.
    const std::size_t nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(nameEnd + 1));
    std::string field;
    // The first field after the name is the third of the line, so seven fields, 3 to 9, are
    // skipped and the next read yields the tenth.
    for (int skipped = 3; skipped < 10; ++skipped) {
        fields >> field;
    }
    long minorFaults = 0;
    fields >> minorFaults;
    return minorFaults;
}

// Must run while the process is stopped but not yet reaped. A file that cannot be opened leaves
// its figure at zero.
ExitFigures ReadFigures(pid_t pid) {
    ExitFigures figures;
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream status(dir + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            // std::stol skips the blanks and stops at the unit: "VmHWM:    5120 kB" gives 5120.
            figures.highWaterKiB = std::stol(line.substr(6));
        }
    }
    // Its run time in nanoseconds, first of the three figures (one thread: the process's).
    std::ifstream schedstat(dir + "/schedstat");
    long long runNanoseconds = 0;
    schedstat >> runNanoseconds;
    figures.cpuSeconds = static_cast<double>(runNanoseconds) * 1e-9;
    figures.mappedFiles = CountMappedFiles(dir);
    figures.minorFaults = ReadMinorFaults(dir);
    return figures;
}

// Runs the tracee to its end, reading its figures at the exit stop; the final wait status.
int FollowToExit(pid_t pid, ExitFigures& figures) {
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, __WALL) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            return status;
        }
        int deliver = 0;
        // An exit stop carries the event above the signal: with SIGTRAP 5 and the exit event 6,
        // status >> 8 is 0x605.
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            figures = ReadFigures(pid);
        } else if (WSTOPSIG(status) != SIGTRAP && (status >> 16) == 0) {
            // A signal on its way to the tracee: pass it on.
            deliver = WSTOPSIG(status);
        }
        // Zero resumes the tracee without a signal, so the SIGTRAP of a ptrace stop never reaches
        // it.
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    }
}

}  // namespace

ProbedRun RunProbed(const std::vector<std::string>& argv, const Environment& env) {
    int out[2];
    // Close-on-exec drops both original ends in the new program, and only the copy on descriptor 1
    // survives.
    if (pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const Clock::time_point started = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(null, 2);
        // With this, a successful execve stops the child with SIGTRAP before its first
        // instruction, which gives the parent time to set the options.
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        execve(args[0], args.data(), env.envp());
        _exit(127);
    }
    // The parent must give up its write end, or the read loop below would never see end of file.
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    int status = 0;
    // The stop at its exec: from here on its exit stops too.
    waitpid(pid, &status, __WALL);
    ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           reinterpret_cast<void*>(static_cast<long>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL)));
    ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    ProbedRun run;
    run.result.status = FollowToExit(pid, run.figures);
    // The clock stops before the output is read, so draining the pipe is not counted.
    run.result.seconds = SecondsBetween(started, Clock::now());
    char buffer[4096];
    ssize_t got;
    while ((got = read(out[0], buffer, sizeof buffer)) > 0) {
        run.result.out.append(buffer, static_cast<std::size_t>(got));
    }
    close(out[0]);
    run.result.maxRssKiB = run.figures.highWaterKiB;
    return run;
}

std::optional<ExitFigures> ProbeUntilExit(pid_t pid) {
    // Seizing does not stop the process. PTRACE_O_EXITKILL is left out here, so the process
    // outlives a benchmark that dies.
    if (ptrace(PTRACE_SEIZE, pid, nullptr,
               reinterpret_cast<void*>(static_cast<long>(PTRACE_O_TRACEEXIT))) != 0) {
        return std::nullopt;
    }
    ExitFigures figures;
    FollowToExit(pid, figures);
    return figures;
}

}  // namespace bench
