// The MD5 handler: dispatches "start", "status" and "stop"; the forked
// MD5 worker runs in the child branch of "start".
#pragma once

#include "velbo_webapi.h"
#include "vlb_support.h"

#include <json/value.h>

#include <cstdio>

#include <string>

namespace Tarnel {

class TarnelMD5Handler : public FileWebAPI {
public:
    TarnelMD5Handler(ZUVO::APIRequest* request, ZUVO::APIResponse* response);
    ~TarnelMD5Handler();

    void Process() override;
    void SetErrItem(const std::string& path, int code);

    void HandleCalcMD5Action();
    void HandleCalcGet();
    void HandleCalcCancel();

private:
    [[noreturn]] void RunWorker(const PathInfo& pathInfo, const char* realPath, char* toolOutput);
    bool ReadDigest(FILE* stream, const char* realPath, char* toolOutput, std::string& digest);

    std::string userName;
    Json::Value errorItems;
};

}  // namespace Tarnel
