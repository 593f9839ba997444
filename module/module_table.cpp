// The module's boundary with the web-API host: its two tables, their
// accessors, the entry function and the check hooks.
#include "ZUVO.Tarnel.MD5.h"

#include "zuvo_webapi.h"

namespace {

constexpr char kApiName[] = "ZUVO.Tarnel.MD5";

void RunMD5Handler(ZUVO::APIRequest* request, ZUVO::APIResponse* response) {
    Tarnel::TarnelMD5Handler handler(request, response);
    handler.Run();
}

// One hook of its own for each row of the check table, each a distinct function.
template <int Row>
int CheckMD5Method() {
    return 1;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) ZUVO::APIMethodRow gTable[] = {
    {kApiName, 1, "start", RunMD5Handler},  {kApiName, 1, "status", RunMD5Handler},
    {kApiName, 1, "stop", RunMD5Handler},   {kApiName, 2, "start", RunMD5Handler},
    {kApiName, 2, "status", RunMD5Handler}, {kApiName, 2, "stop", RunMD5Handler},
    {nullptr, 0, nullptr, nullptr},
};

__attribute__((visibility("default"))) ZUVO::APICheckRow gCheckTable[] = {
    {kApiName, 2, "status", CheckMD5Method<1>, nullptr, nullptr},
    {kApiName, 2, "start", CheckMD5Method<2>, nullptr, nullptr},
    {kApiName, 2, "stop", CheckMD5Method<3>, nullptr, nullptr},
    {kApiName, 1, "status", CheckMD5Method<4>, nullptr, nullptr},
    {kApiName, 1, "start", CheckMD5Method<5>, nullptr, nullptr},
    {kApiName, 1, "stop", CheckMD5Method<6>, nullptr, nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr},
};

__attribute__((visibility("default"))) ZUVO::APIMethodRow* GetAPITable() { return gTable; }

__attribute__((visibility("default"))) ZUVO::APICheckRow* GetAPICheckTable() { return gCheckTable; }

}  // extern "C"
