// What the queue of workers looks like from outside: tools that run, tasks
// that say they are queued, digests once tasks finish.
#pragma once

#include "site.h"

#include <sys/types.h>

#include <chrono>
#include <string>

namespace reliability {

// Running openssl processes below this one (workers come back to it as orphans).
int ToolsRunning();

bool SaysQueued(const Answer& status);

// Polls "status" until the answer says queued; false when it never does within the limit.
bool AwaitQueued(const Site& site, const std::string& user, const std::string& id,
                 std::chrono::seconds limit = std::chrono::seconds(30));

struct Outcome {
    std::string md5;      // empty unless it finished with a digest
    bool queued = false;  // some answer said "queued" on the way
    std::string last;     // the last answer, for messages
};

// Polls "status" every few milliseconds until the task finishes or the limit passes.
Outcome AwaitFinished(const Site& site, const std::string& user, const std::string& id,
                      std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace reliability
