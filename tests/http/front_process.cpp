/*
 * Runs the host program as an SCGI front for a test and builds the requests to send to it. The
 * constructor starts the process and returns once a new socket is at the path, the process has
 * ended or 30 seconds have passed, so a test must check whether it is listening. The child lists
 * are read afresh from the process table on each call. Stop ends the front and keeps its result,
 * and the destructor calls it too.
 */
#include "front_process.h"

#include "host_process.h"
#include "proc_scan.h"
#include "wait_until.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>

namespace {

// What the front's children are named while they wait for a connection.
const char* const kIdleChildName = "webapi-idle";

}  // namespace

std::string ScgiRequest(const std::vector<std::pair<std::string, std::string>>& variables,
                        const std::string& body) {
    // The one-character string makes this a std::string addition; a literal plus '\0' would only
    // be pointer arithmetic and lose the NUL. CONTENT_LENGTH comes first, as SCGI demands. Without
    // variables and body the block has 15 + 2 + 5 + 2 bytes, so the request starts with "24:".
    std::string block = "CONTENT_LENGTH" + std::string(1, '\0') + std::to_string(body.size()) +
                        '\0' + "SCGI" + '\0' + "1" + '\0';
    for (const auto& [name, value] : variables) {
        block += name + '\0' + value + '\0';
    }
    return std::to_string(block.size()) + ":" + block + "," + body;
}

std::string UnservedApiRequest(const std::string& user) {
    return ScgiRequest({{"REQUEST_METHOD", "GET"},
                        {"REMOTE_USER", user},
                        {"QUERY_STRING", "api=Test.Nowhere&version=1&method=m"}});
}

FrontProcess::FrontProcess(const std::string& socketPath,
                           const std::map<std::string, std::string>& env) {
    // The front's own socket: not whatever was at the path before it started.
    struct stat info;
    const ino_t before = lstat(socketPath.c_str(), &info) == 0 ? info.st_ino : 0;
    testkit::Streams streams;
    streams.keepErr = true;
    launch_ = std::make_unique<testkit::Launch>(
        std::vector<std::string>{testkit::HostBinary(), "--scgi", socketPath},
        testkit::Environment(env), streams);
    testkit::WaitUntil(
        [&] {
            // A socket left over from an earlier run has the inode noted before the start, so it
            // does not count as listening.
            listening_ = lstat(socketPath.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
                         info.st_ino != before;
            // A front that has ended stays in the process table as a zombie until Finish collects
            // it, so state Z also ends the wait.
            return listening_ || !testkit::ProcessEntry(pid()) ||
                   testkit::ProcessEntry(pid())->state == 'Z';
        },
        std::chrono::seconds(30));
    const std::optional<testkit::ProcEntry> entry = testkit::ProcessEntry(pid());
    if (!listening_ && entry) {
        notListening_ = std::string("state ") + entry->state + ", in " + testkit::Wchan(pid());
    }
}

std::vector<pid_t> FrontProcess::IdleChildren() const {
    std::vector<pid_t> idle;
    for (const testkit::ProcEntry& entry : testkit::ListProcesses()) {
        if (entry.ppid == pid() && entry.state != 'Z' && entry.comm == kIdleChildName) {
            idle.push_back(entry.pid);
        }
    }
    return idle;
}

FrontProcess::~FrontProcess() { Stop(); }

testkit::ProcessRun FrontProcess::Stop() {
    // The front is signalled and collected just once; later calls return the saved result, as the
    // pid may by then belong to another process.
    if (!run_) {
        kill(pid(), SIGTERM);
        run_ = std::make_unique<testkit::ProcessRun>(launch_->Finish());
    }
    return *run_;
}

std::vector<pid_t> FrontProcess::Children() const {
    std::vector<pid_t> children;
    for (const testkit::ProcEntry& entry : testkit::ListProcesses()) {
        if (entry.ppid == pid() && entry.state != 'Z' && entry.comm != kIdleChildName) {
            children.push_back(entry.pid);
        }
    }
    return children;
}

std::vector<pid_t> FrontProcess::Zombies() const {
    std::vector<pid_t> zombies;
    for (const testkit::ProcEntry& entry : testkit::ListProcesses()) {
        if (entry.ppid == pid() && entry.state == 'Z') {
            zombies.push_back(entry.pid);
        }
    }
    return zombies;
}

SocketFolder::SocketFolder() { chmod(scratch_.Root().c_str(), 0700); }
