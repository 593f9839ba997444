// Requests of the ZUVO.Tarnel.MD5 API on the command line, each one a whole webapi-host process.
#pragma once

#include "answer.h"
#include "process_run.h"

#include <map>
#include <string>
#include <vector>

namespace testkit {

class Md5Api {
public:
    // `env` holds the settings, e.g. ShareTree::Settings().
    Md5Api(std::string user, const Environment& env, std::string session = "test");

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
    // Polls "status" until the task has finished (back to back when interval is zero); its data.
    // Throws when a status fails or the limit passes first.
    Json::Value WaitFinished(const std::string& taskId, std::chrono::milliseconds limit,
                             std::chrono::milliseconds interval) const;

    const Environment& env() const { return env_; }

private:
    std::string user_;
    Environment env_;
    std::string session_;
};

}  // namespace testkit
