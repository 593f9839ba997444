#include "queue_watch.h"

#include "proc_scan.h"
#include "store_scan.h"

#include <unistd.h>

#include <thread>

namespace reliability {

using Clock = std::chrono::steady_clock;

int WorkersOnAFifo() {
    int waiting = 0;
    for (const testproc::ProcEntry& entry : testproc::DescendantsOf(getpid())) {
        waiting += entry.comm == "webapi-host" &&
                           testproc::Wchan(entry.pid).find("poll") != std::string::npos
                       ? 1
                       : 0;
    }
    return waiting;
}

int ToolsRunning() {
    int tools = 0;
    for (const testproc::ProcEntry& entry : testproc::DescendantsOf(getpid())) {
        tools += entry.comm == "openssl" && entry.state != 'Z' ? 1 : 0;
    }
    return tools;
}

pid_t WorkerOf(const Site& site, const std::string& user, const std::string& id) {
    Json::Value record;
    ReadRecordFile(site.RecordPath(user, id), &record);
    return RecordedPid(record);
}

bool SaysQueued(const Answer& status) {
    return status.code() == 0 && status.data().get("queued", false) == Json::Value(true);
}

bool AwaitQueued(const Site& site, const std::string& user, const std::string& id,
                 std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (SaysQueued(site.Status(user, id))) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

Outcome AwaitFinished(const Site& site, const std::string& user, const std::string& id,
                      std::chrono::seconds limit) {
    Outcome outcome;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        const Answer status = site.Status(user, id);
        outcome.last = status.out;
        outcome.queued = outcome.queued || SaysQueued(status);
        if (status.code() != 0 || status.data().get("finished", false).asBool()) {
            outcome.md5 = status.data().get("md5", "").asString();
            return outcome;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return outcome;
}

}  // namespace reliability
