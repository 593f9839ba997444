// The browse module's boundary with the web-API host: its two tables, their
// accessors, the entry function and the check hooks.
#include "browse_frame.h"
#include "zuvo_webapi.h"

namespace {

constexpr char kApiName[] = "ZUVO.Tarnel.Browse";

int CheckSharesV1() { return 1; }
int CheckFolderV1() { return 1; }
int CheckReadV1() { return 1; }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) ZUVO::APIMethodRow gTable[] = {
    {kApiName, 1, "shares", browse::Serve},
    {kApiName, 1, "folder", browse::Serve},
    {kApiName, 1, "read", browse::Serve},
    {nullptr, 0, nullptr, nullptr},
};

__attribute__((visibility("default"))) ZUVO::APICheckRow gCheckTable[] = {
    {kApiName, 1, "shares", CheckSharesV1, nullptr, nullptr},
    {kApiName, 1, "folder", CheckFolderV1, nullptr, nullptr},
    {kApiName, 1, "read", CheckReadV1, nullptr, nullptr},
    {nullptr, 0, nullptr, nullptr, nullptr, nullptr},
};

__attribute__((visibility("default"))) ZUVO::APIMethodRow* GetAPITable() { return gTable; }

__attribute__((visibility("default"))) ZUVO::APICheckRow* GetAPICheckTable() { return gCheckTable; }

}  // extern "C"
