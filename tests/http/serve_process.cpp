/*
 * Runs the serve script as a child in a process group of its own and reads its output until a line
 * beginning "Serving " says it is up. StartServe wraps this in up to three tries on fresh ports.
 * The wait status is kept once the child is reaped, and both WaitForEnd and Stop look there first,
 * so a pid that may since belong to another process is not signalled or waited for.
 * PlacedPamService separately puts the PAM service file in place for as long as the object lives.
 */
#include "serve_process.h"

#include "http_client.h"
#include "proc_scan.h"
#include "process_run.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace {

// Applies twice, each time in full: to the wait for the "Serving " line and to the wait for the
// end after a signal.
constexpr auto kLimit = std::chrono::seconds(60);

// The pointers lead into the strings themselves, so the vector must stay alive and unchanged until
// execve; the closing null is how execve finds the end.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Runs in the forked child: becomes what a terminal's shell would start, then the script.
[[noreturn]] void BecomeServe(int out, char** argv, char* const* envp,
                              const std::optional<RunAs>& runAs, const char* host) {
    // Done here and in the parent, so that the group exists whichever of the two runs first.
    setpgid(0, 0);
    // A blocked signal mask and ignored signals both survive execve, so the script would otherwise
    // inherit the test runner's and might not react to SIGINT or SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    if (runAs) {
        // The user id goes last: once it is given up, the process may no longer change its groups.
        if (setgroups(0, nullptr) != 0 || setgid(runAs->gid) != 0 || setuid(runAs->uid) != 0) {
            _exit(126);
        }
        // Asked as the new user. Status 77 tells StartServe that this user can't run the script or
        // the host, which another port would not change.
        if (access(argv[0], X_OK) != 0 || access(host, X_OK) != 0) {
            _exit(77);
        }
    }
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    // The copy made by dup2 stays open across execve, while the pipe's own descriptors close
    // there.
    dup2(out, 1);
    execve(argv[0], argv, envp);
    // Reached only if execve failed; _exit skips the parent's exit handlers and buffered output,
    // which the fork copied.
    _exit(127);
}

}  // namespace

ServeProcess::ServeProcess(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env,
                           std::optional<RunAs> runAs) {
    std::vector<std::string> argStrings = {SERVE_SCRIPT};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    if (std::find(args.begin(), args.end(), "--state") == args.end()) {
        // Open to pass through, as root's demo login must reach the demo share inside.
        chmod(stateParent_.Root().c_str(), 0755);
        if (runAs && chown(stateParent_.Root().c_str(), runAs->uid, runAs->gid) != 0) {
            throw std::runtime_error("cannot give the state folder to the user");
        }
        argStrings.insert(argStrings.end(), {"--state", stateParent_.Path("state")});
    }
    // Arguments and environment are built before the fork, so the child need not allocate memory,
    // which could hang if another thread held the allocator's lock.
    const testkit::Environment environment(env);
    std::vector<char*> argv = Pointers(argStrings);
    const std::string host = std::string(SERVE_BUILD_DIR) + "/bin/webapi-host";

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        BecomeServe(out[1], argv.data(), environment.envp(), runAs, host.c_str());
    }
    setpgid(pid_, pid_);
    // With this end open here, read would never report the end of output if the script died early,
    // and the loop would run to its deadline.
    close(out[1]);

    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    std::string pending;
    while (!started_ && std::chrono::steady_clock::now() < deadline) {
        pollfd readable = {out[0], POLLIN, 0};
        // Short waits let the loop look at the deadline even when the script prints nothing.
        if (poll(&readable, 1, 100) <= 0) {
            continue;
        }
        char buffer[1024];
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        // A read may end mid-line or hold several lines: "a\nSer" yields "a" and keeps "Ser" for
        // the next read. Whatever follows the "Serving " line is dropped.
        for (std::size_t end; !started_ && (end = pending.find('\n')) != std::string::npos;) {
            lines_.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
            started_ = lines_.back().rfind("Serving ", 0) == 0;
        }
    }
    close(out[0]);
    if (!started_) {
        // If the script has already ended, the signal changes nothing and its own exit status is
        // collected, which StartServe then examines.
        Stop(SIGTERM, false);
    }
}

ServeProcess::~ServeProcess() { Stop(SIGTERM, false); }

namespace {

// Looks only at direct children of the script and passes over zombies; -1 if there is none.
pid_t ChildNamed(pid_t parent, const std::string& comm) {
    for (const testkit::ProcEntry& entry : testkit::ListProcesses()) {
        if (entry.comm == comm && entry.ppid == parent && entry.state != 'Z') {
            return entry.pid;
        }
    }
    return -1;
}

}  // namespace

pid_t ServeProcess::LighttpdPid() const { return ChildNamed(pid_, "lighttpd"); }

pid_t ServeProcess::FrontPid() const { return ChildNamed(pid_, "webapi-host"); }

pid_t ServeProcess::DoorPid() const { return ChildNamed(pid_, "zuvo-door"); }

pid_t ServeProcess::TurnsPid() const { return ChildNamed(pid_, "zuvo-turns"); }

// Returns the raw wait status, to be read with WIFEXITED and the like. On a timeout it gives -1
// without killing anything or recording a status, so it can be called again. Even a limit of zero
// checks once.
int ServeProcess::WaitForEnd(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = status;
        } else if ((done < 0 && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
            return -1;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return *status_;
}

int ServeProcess::Stop(int signal, bool group) {
    if (status_) {
        return *status_;
    }
    // A negative pid addresses the whole process group, as Ctrl-C in a terminal would; otherwise
    // only the script gets the signal.
    kill(group ? -pid_ : pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = status;
            return status;
        }
        if (done < 0 && errno != EINTR) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The whole group is killed, so that children of the script left in it don't outlive the test.
    // The recorded -1 does not count as a normal exit under WIFEXITED.
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    status_ = -1;
    return -1;
}

// A port that was free when picked can be taken before serve binds it, hence the new port for each
// try. After a third failure the ended process is returned, so callers must check started(); port
// holds the last one tried.
std::unique_ptr<ServeProcess> StartServe(const std::vector<std::string>& args,
                                         const std::map<std::string, std::string>& env, int& port,
                                         std::optional<RunAs> runAs) {
    std::unique_ptr<ServeProcess> serve;
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = testkit::FreeLoopbackPort();
        std::vector<std::string> all = {"--port", std::to_string(port)};
        all.insert(all.end(), args.begin(), args.end());
        serve = std::make_unique<ServeProcess>(all, env, runAs);
        const int status = serve->exitStatus();
        if (serve->started() || (WIFEXITED(status) && WEXITSTATUS(status) == 77)) {
            return serve;
        }
    }
    return serve;
}

namespace {

const char* const kPamService = "/etc/pam.d/zuvo-serve";

}  // namespace

// A service file that already exists is left alone and not marked as placed, so the destructor
// won't remove a file the machine had before.
PlacedPamService::PlacedPamService() {
    if (geteuid() == 0 && !std::filesystem::exists(kPamService)) {
        std::filesystem::copy_file(std::string(SERVE_SOURCE_DIR) + "/packaging/zuvo-serve.pam",
                                   kPamService);
        placed_ = true;
    }
}

PlacedPamService::~PlacedPamService() {
    if (placed_) {
        std::filesystem::remove(kPamService);
    }
}
