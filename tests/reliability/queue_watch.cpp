/*
 * Watches tasks from outside in two ways: by counting openssl processes among this process's
 * descendants, and by repeating the status request until an answer settles the wait or the limit
 * passes.
 */
#include "queue_watch.h"

#include "proc_scan.h"
#include "wait_until.h"

#include <unistd.h>

namespace reliability {

namespace {

constexpr auto kPoll = std::chrono::milliseconds(5);

}  // namespace

int ToolsRunning() {
    int tools = 0;
    for (const testkit::ProcEntry& entry : testkit::DescendantsOf(getpid())) {
        // An ended tool stays listed as a zombie until it is collected, and must not count as
        // running.
        tools += entry.comm == "openssl" && entry.state != 'Z' ? 1 : 0;
    }
    return tools;
}

bool SaysQueued(const Answer& status) {
    return status.code() == 0 && status.data().get("queued", false) == Json::Value(true);
}

bool AwaitQueued(const Site& site, const std::string& user, const std::string& id,
                 std::chrono::seconds limit) {
    return testkit::WaitUntil([&] { return SaysQueued(site.Status(user, id)); }, limit, kPoll);
}

Outcome AwaitFinished(const Site& site, const std::string& user, const std::string& id,
                      std::chrono::seconds limit) {
    Outcome outcome;
    testkit::WaitUntil(
        [&] {
            const Answer status = site.Status(user, id);
            outcome.last = status.run.out;
            // Once seen, queued stays true, though later answers no longer say it.
            outcome.queued = outcome.queued || SaysQueued(status);
            // A failing status ends the wait too, with an empty md5 unless its data holds one.
            if (status.code() != 0 || status.data().get("finished", false).asBool()) {
                outcome.md5 = status.data().get("md5", "").asString();
                return true;
            }
            return false;
        },
        limit, kPoll);
    return outcome;
}

}  // namespace reliability
