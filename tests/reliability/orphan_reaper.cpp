#include "orphan_reaper.h"

#include "proc_scan.h"
#include "wait_until.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>
#include <vector>

namespace reliability {

namespace {

// Read while the process is a zombie: its name and session are still there. A worker leads a
// session of its own, and any other process of that session is its tool, before its exec (a stop
// signals the whole group) or after; a request runs in the test's session.
std::string KindOf(pid_t pid) {
    const std::optional<testkit::ProcEntry> entry = testkit::ProcessEntry(pid);
    if (!entry) {
        return "unknown";
    }
    if (entry->sid == pid) {
        return "worker";
    }
    return entry->comm == "openssl" || entry->sid != getsid(0) ? "tool" : "request";
}

}  // namespace

OrphanReaper::OrphanReaper() {
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        throw std::runtime_error("PR_SET_CHILD_SUBREAPER failed");
    }
}

OrphanReaper::~OrphanReaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }

std::optional<Ended> OrphanReaper::CollectOne(pid_t pid) {
    // Peek first, so that the zombie can still be looked at.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == 0) {
        return std::nullopt;
    }
    Ended ended;
    ended.pid = pid;
    ended.kind = KindOf(pid);
    if (waitpid(pid, &ended.status, 0) != pid) {
        return std::nullopt;
    }
    ended_[pid] = ended;
    return ended;
}

std::vector<Ended> OrphanReaper::CollectEnded() {
    std::vector<Ended> collected;
    for (;;) {
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
            return collected;
        }
        if (std::optional<Ended> ended = CollectOne(info.si_pid)) {
            collected.push_back(*ended);
        }
    }
}

std::optional<int> OrphanReaper::WaitFor(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (std::optional<Ended> ended = CollectOne(pid)) {
            return ended->status;
        }
        // Pids wrap within a run: what ended_ knows of this pid may be an earlier process's
        // end, and counts only once no child of that pid is left.
        siginfo_t info{};
        const auto known = ended_.find(pid);
        if (known != ended_.end() &&
            waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
            errno == ECHILD) {
            return known->second.status;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

bool OrphanReaper::HasEnded(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

bool OrphanReaper::HasChildren() {
    siginfo_t info{};
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0) {
        return true;
    }
    const std::vector<testkit::ProcEntry> living = testkit::DescendantsOf(getpid());
    return std::any_of(living.begin(), living.end(),
                       [](const testkit::ProcEntry& entry) { return entry.comm != "zuvo-turns"; });
}

bool OrphanReaper::AwaitNoChildren(std::chrono::milliseconds limit) {
    return testkit::WaitUntil(
        [&] {
            CollectEnded();
            return !HasChildren();
        },
        limit, std::chrono::milliseconds(5));
}

std::string DescribeStatus(const std::optional<int>& status) {
    if (!status) {
        return "running";
    }
    if (WIFEXITED(*status)) {
        return "exit " + std::to_string(WEXITSTATUS(*status));
    }
    if (WIFSIGNALED(*status)) {
        return "signal " + std::to_string(WTERMSIG(*status));
    }
    return "status " + std::to_string(*status);
}

}  // namespace reliability
