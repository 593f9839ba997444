/*
 * Holds the one settings object that the fakes read, along with the call counter behind injected
 * faults. Tests reset it, adjust it, then run the code under test.
 */
#include "platform_fakes.h"

#include <stdexcept>

namespace fakes {

PlatformFakes& Platform() {
    static PlatformFakes platform;
    return platform;
}

void FaultPoint(const std::string& operation) {
    PlatformFakes& platform = Platform();
    // Equality makes the fault strike once: with faultAtCall at 3, the call that brings the count
    // to 3 throws and later ones pass.
    if (++platform.callsSoFar != platform.faultAtCall) {
        return;
    }
    const std::string event = "fault " + std::to_string(platform.callsSoFar) + " " + operation;
    Record(event);
    throw std::runtime_error("fake " + event);
}

void SeedTask(const std::string& id, const std::string& user, const Json::Value& properties,
              bool finished) {
    Platform().store.tasks[id] = StoredTask{user, properties, finished};
}

// Replaces every setting, including the call count, queued results and seeded tasks, so configure
// after this call.
void ResetPlatformFakes() {
    Platform() = PlatformFakes{};
    ClearEvents();
}

}  // namespace fakes
