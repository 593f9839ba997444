// Requests of the ZUVO.Tarnel.MD5 API, each one a whole webapi-host process.
#pragma once

#include "process_run.h"

#include <json/value.h>

#include <string>
#include <vector>

namespace bench {

struct Answer {
    ProcessResult run;
    Json::Value envelope;  // null when the output is not JSON
    bool success() const { return envelope.get("success", false).asBool(); }
    const Json::Value& data() const { return envelope["data"]; }
    int code() const { return envelope["error"].get("code", 0).asInt(); }
};

Json::Value ParseJson(const std::string& text);

class Md5Api {
public:
    Md5Api(std::string user, ProcessEnv env);

    std::vector<std::string> Args(const std::string& method,
                                  const std::vector<std::string>& params) const;
    Launch Spawn(const std::string& method, const std::vector<std::string>& params) const;
    Answer Call(const std::string& method, const std::vector<std::string>& params) const;

    // The task id; throws when the start is refused.
    std::string Start(const std::string& sharePath) const;
    Answer Status(const std::string& taskId) const;
    Answer Stop(const std::string& taskId) const;
    // The least a request costs: the module loaded, the identity switched, code 101.
    Answer Floor() const;

    const ProcessEnv& env() const { return env_; }
    Md5Api With(const std::map<std::string, std::string>& overrides) const;

private:
    std::string user_;
    ProcessEnv env_;
};

}  // namespace bench
