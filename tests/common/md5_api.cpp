/*
 * Builds the command line for one API request and runs it as its own host process. Call waits for
 * the answer, and Start, Status, Stop and Floor are calls with fixed parameters. No state is kept
 * between requests, so the caller passes the task id from Start on to the others.
 */
#include "md5_api.h"

#include "host_process.h"
#include "wait_until.h"

#include <stdexcept>

namespace testkit {

Md5Api::Md5Api(std::string user, const Environment& env, std::string session)
    : user_(std::move(user)), env_(env), session_(std::move(session)) {}

std::vector<std::string> Md5Api::Args(const std::string& method,
                                      const std::vector<std::string>& params) const {
    // Parameters come last, each as a single name=value argument, so a path with spaces needs no
    // quoting.
    std::vector<std::string> args = {HostBinary(), "--user",          user_, "--session",
                                     session_,     "ZUVO.Tarnel.MD5", "2",   method};
    args.insert(args.end(), params.begin(), params.end());
    return args;
}

Launch Md5Api::Spawn(const std::string& method, const std::vector<std::string>& params) const {
    return Launch(Args(method, params), env_);
}

Answer Md5Api::Call(const std::string& method, const std::vector<std::string>& params) const {
    return AnswerOf(Run(Args(method, params), env_));
}

std::string Md5Api::Start(const std::string& sharePath) const {
    const Answer answer = Call("start", {"file_path=" + sharePath});
    // A refused start has no task id to give, so this falls back to an empty one. An empty id
    // throws even if the answer claims success, so callers never receive one.
    std::string id = answer.data().get("taskid", "").asString();
    if (!answer.success() || id.empty()) {
        throw std::runtime_error("start of " + sharePath + " failed: " + answer.run.out);
    }
    return id;
}

Answer Md5Api::Status(const std::string& taskId) const {
    return Call("status", {"taskid=" + taskId});
}

Answer Md5Api::Stop(const std::string& taskId) const { return Call("stop", {"taskid=" + taskId}); }

// Sends no file_path, so the request is refused before any task exists.
Answer Md5Api::Floor() const { return Call("start", {}); }

Json::Value Md5Api::WaitFinished(const std::string& taskId, std::chrono::milliseconds limit,
                                 std::chrono::milliseconds interval) const {
    // Kept outside the lambda so that the answer that reported finished is the one returned,
    // without another request.
    Answer last;
    const bool finished = WaitUntil(
        [&] {
            last = Status(taskId);
            if (!last.success()) {
                // A failed status ends the wait at once instead of being polled until the limit.
                throw std::runtime_error("status of " + taskId + " failed: " + last.run.out);
            }
            return last.data().get("finished", false).asBool();
        },
        limit, interval);
    if (!finished) {
        throw std::runtime_error("task " + taskId + " did not finish within the limit");
    }
    return last.data();
}

}  // namespace testkit
