// A module built against a platform newer than the host: it needs a function the host does
// not have, so the host must refuse to load it, say why, and serve its other modules.
#include "zuvo_webapi.h"

extern "C" int ZuvoFunctionOfANewerPlatform();

namespace {

void Answer(ZUVO::APIRequest*, ZUVO::APIResponse* response) {
    response->SetError(ZuvoFunctionOfANewerPlatform(), Json::Value());
}

int Allow() { return 1; }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) ZUVO::APIMethodRow gTable[] = {
    {"Test.Missing", 1, "answer", Answer},
    {nullptr, 0, nullptr, nullptr},
};

__attribute__((visibility("default"))) ZUVO::APICheckRow gCheckTable[] = {
    {"Test.Missing", 1, "answer", Allow, nullptr, nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr},
};

__attribute__((visibility("default"))) ZUVO::APIMethodRow* GetAPITable() { return gTable; }

__attribute__((visibility("default"))) ZUVO::APICheckRow* GetAPICheckTable() { return gCheckTable; }
}
