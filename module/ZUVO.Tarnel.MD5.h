// The MD5 handler: dispatches "start", "status" and "stop"; the forked
// MD5 worker runs in the child branch of "start".
#pragma once

#include "velbo_webapi.h"
#include "vlb_support.h"

#include <json/value.h>

#include <cstdio>
#include <memory>
#include <string>

namespace KRT {
class TaskMgr;
}

namespace Tarnel {

class TarnelMD5Handler : public FileWebAPI {
public:
    TarnelMD5Handler(ZUVO::APIRequest* request, ZUVO::APIResponse* response);
    ~TarnelMD5Handler();

    void Process() override;

private:
    void SetErrItem(const std::string& path, int code);

    void HandleCalcMD5Action();
    void HandleCalcGet();
    void HandleCalcCancel();

    // Records the status answer; true when it is a finished task's result.
    bool AnswerStatus(std::unique_ptr<KRT::TaskMgr>& taskMgr, Json::Value& record);
    [[noreturn]] void RunWorker(const PathInfo& pathInfo, const char* realPath, char* toolOutput);
    bool ReadDigest(FILE* stream, const char* realPath, char* toolOutput, std::string& digest);

    std::string userName;
    Json::Value errorItems;
};

}  // namespace Tarnel
