// A module for the host's tests: Test.Echo in two versions, each method one way of answering.
#include "zuvo_webapi.h"

#include <stdexcept>

namespace {

// Json::Value keeps object members sorted by name, so "api" comes first and "version" last in the
// envelope whatever the order of these assignments.
void Echo(ZUVO::APIRequest* request, ZUVO::APIResponse* response) {
    Json::Value data;
    data["api"] = request->GetAPIName();
    data["version"] = request->GetAPIVersion();
    data["method"] = request->GetAPIMethod();
    data["user"] = request->GetLoginUserName();
    data["session"] = request->GetSessionID();
    // Starts as an object so that a request without parameters shows "params":{} rather than null.
    Json::Value params(Json::objectValue);
    for (const char* name : {"a", "b", "json"}) {
        // Leaves a parameter that was not sent out of the answer, while one sent as b= still
        // appears, as "b":"".
        if (request->HasParam(name)) {
            params[name] = request->GetParam(name, Json::Value());
        }
    }
    data["params"] = params;
    response->SetError(0, data);
}

void Empty(ZUVO::APIRequest*, ZUVO::APIResponse* response) { response->SetError(0, Json::Value()); }

void Fail(ZUVO::APIRequest*, ZUVO::APIResponse* response) { response->SetError(42, Json::Value()); }

void Throw(ZUVO::APIRequest*, ZUVO::APIResponse*) {
    throw std::runtime_error("echo module gave up");
}

// An int does not derive from std::exception, so a handler for that type alone would miss it.
void ThrowNonStandard(ZUVO::APIRequest*, ZUVO::APIResponse*) { throw 7; }

void Silent(ZUVO::APIRequest*, ZUVO::APIResponse*) {}

int Allow() { return 1; }

int Refuse() { return 0; }

// True as a C++ condition but not 1: the host's tests expect 904 for it, so a check admits by the
// exact value.
int AllowLoosely() { return 2; }

}  // namespace

extern "C" {

// The null row ends the table, as GetAPITable hands over no length. Version 2 has "echo" alone,
// which lets a test ask it for "fail", a method of version 1 only.
__attribute__((visibility("default"))) ZUVO::APIMethodRow gTable[] = {
    {"Test.Echo", 1, "echo", Echo},
    {"Test.Echo", 1, "empty", Empty},
    {"Test.Echo", 1, "fail", Fail},
    {"Test.Echo", 1, "throw", Throw},
    {"Test.Echo", 1, "throw_other", ThrowNonStandard},
    {"Test.Echo", 1, "silent", Silent},
    {"Test.Echo", 1, "refused", Echo},
    {"Test.Echo", 1, "loosely", Echo},
    {"Test.Echo", 1, "unchecked", Echo},
    {"Test.Echo", 2, "echo", Echo},
    {nullptr, 0, nullptr, nullptr},
};

// "unchecked" is callable in version 1 but has its check row under version 2, and the tests expect
// 904 for that call: a check for another version does not count.
__attribute__((visibility("default"))) ZUVO::APICheckRow gCheckTable[] = {
    {"Test.Echo", 1, "echo", Allow, nullptr, nullptr},
    {"Test.Echo", 1, "empty", Allow, nullptr, nullptr},
    {"Test.Echo", 1, "fail", Allow, nullptr, nullptr},
    {"Test.Echo", 1, "throw", Allow, nullptr, nullptr},
    {"Test.Echo", 1, "throw_other", Allow, nullptr, nullptr},
    {"Test.Echo", 1, "silent", Allow, nullptr, nullptr},
    {"Test.Echo", 1, "refused", Refuse, nullptr, nullptr},
    {"Test.Echo", 1, "loosely", AllowLoosely, nullptr, nullptr},
    {"Test.Echo", 2, "unchecked", Allow, nullptr, nullptr},
    {"Test.Echo", 2, "echo", Allow, nullptr, nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr},
};

__attribute__((visibility("default"))) ZUVO::APIMethodRow* GetAPITable() { return gTable; }

__attribute__((visibility("default"))) ZUVO::APICheckRow* GetAPICheckTable() { return gCheckTable; }
}
