// A module that leaks on purpose once it has switched to the login user, so
// that a test sees the leak checker run in webapi-host where requests run.
#include "vlb_support.h"
#include "zuvo_webapi.h"

namespace {

char* volatile gLastBlock = nullptr;

bool SwitchToLoginUser(ZUVO::APIRequest* request, ZUVO::APIResponse* response) {
    if (VlbLibUGIDSet(nullptr, request->GetLoginUserName().c_str()) != 0) {
        response->SetError(VlbLibGetErr(), Json::Value());
        return false;
    }
    return true;
}

void Leak(ZUVO::APIRequest* request, ZUVO::APIResponse* response) {
    if (SwitchToLoginUser(request, response)) {
        gLastBlock = new char[4096];
        gLastBlock = nullptr;
        response->SetError(0, Json::Value());
    }
}

void Tidy(ZUVO::APIRequest* request, ZUVO::APIResponse* response) {
    if (SwitchToLoginUser(request, response)) {
        response->SetError(0, Json::Value());
    }
}

int Allow() { return 1; }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) ZUVO::APIMethodRow gTable[] = {
    {"Test.Leak", 1, "leak", Leak},
    {"Test.Leak", 1, "tidy", Tidy},
    {nullptr, 0, nullptr, nullptr},
};

__attribute__((visibility("default"))) ZUVO::APICheckRow gCheckTable[] = {
    {"Test.Leak", 1, "leak", Allow, nullptr, nullptr},
    {"Test.Leak", 1, "tidy", Allow, nullptr, nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr},
};

__attribute__((visibility("default"))) ZUVO::APIMethodRow* GetAPITable() { return gTable; }

__attribute__((visibility("default"))) ZUVO::APICheckRow* GetAPICheckTable() { return gCheckTable; }

}  // extern "C"
