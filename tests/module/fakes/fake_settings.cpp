#include "platform_fakes.h"

namespace fakes {

PlatformFakes& Platform() {
    static PlatformFakes platform;
    return platform;
}

void SeedTask(const std::string& id, const std::string& user, const Json::Value& properties,
              bool finished) {
    Platform().store.tasks[id] = StoredTask{user, properties, finished};
}

void ResetPlatformFakes() {
    Platform() = PlatformFakes{};
    ClearEvents();
}

}  // namespace fakes
