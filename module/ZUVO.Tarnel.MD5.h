// The MD5 handler: dispatches "start", "status" and "stop", each to one function that
// returns its reply; the forked MD5 worker runs in the child branch of "start".
#pragma once

#include "md5_reply.h"
#include "velbo_webapi.h"
#include "vlb_support.h"

#include <json/value.h>

#include <optional>
#include <string>

namespace Tarnel {

// Final: it is always destroyed as itself, a local object of the entry function.
class TarnelMD5Handler final : public FileWebAPI {
public:
    TarnelMD5Handler(ZUVO::APIRequest* apiRequest, ZUVO::APIResponse* apiResponse);
    ~TarnelMD5Handler();

    void Process() override;

private:
    class Worker;

    void SetErrItem(const std::string& path, int code);

    void HandleCalcMD5Action();
    void HandleCalcGet();
    void HandleCalcCancel();

    void Record(const Reply& reply);

    Reply StartReply();
    bool StartPath(std::string& path);
    std::optional<int> StartRefusal(const std::string& path, PathInfo& pathInfo);
    Reply StartWorker(const PathInfo& pathInfo);

    Reply StatusReply(Json::Value& record);
    bool AwaitFinished(int waitMs);
    Reply RunningStatusReply(const Json::Value& record);

    Reply StopReply();
    Reply StopWorker();

    // Puts the task of the request's "taskid" in the slot; false when the user has none.
    bool FindRequestedTask();

    std::string userName;
    Json::Value errorItems;
};

}  // namespace Tarnel
