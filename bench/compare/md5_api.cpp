/*
 * Builds the command line of a request, runs it as a child process and parses the child's output
 * as JSON. Start, Status, Stop and Floor go through Call, which blocks until the child has been
 * reaped, while Spawn returns the running Launch so that a caller can overlap several requests.
 * The object holds just a user name and an environment, and With leaves it unchanged and returns a
 * second one.
 */
#include "md5_api.h"

#include <json/reader.h>

#include <memory>
#include <stdexcept>

namespace bench {

Json::Value ParseJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) {
        // A null value still answers success(), data() and code() with their defaults, so output
        // that is not JSON reads as a failed request.
        return Json::Value();
    }
    return value;
}

Md5Api::Md5Api(std::string user, ProcessEnv env) : user_(std::move(user)), env_(std::move(env)) {}

std::vector<std::string> Md5Api::Args(const std::string& method,
                                      const std::vector<std::string>& params) const {
    std::vector<std::string> args = {HOST_BINARY, "--user",          user_, "--session",
                                     "bench",     "ZUVO.Tarnel.MD5", "2",   method};
    args.insert(args.end(), params.begin(), params.end());
    return args;
}

Launch Md5Api::Spawn(const std::string& method, const std::vector<std::string>& params) const {
    return Launch(Args(method, params), env_);
}

Answer Md5Api::Call(const std::string& method, const std::vector<std::string>& params) const {
    Answer answer;
    answer.run = Run(Args(method, params), env_);
    answer.envelope = ParseJson(answer.run.out);
    return answer;
}

std::string Md5Api::Start(const std::string& sharePath) const {
    const Answer answer = Call("start", {"file_path=" + sharePath});
    const std::string id = answer.data().get("taskid", "").asString();
    // An id is required as well as success, since Status and Stop name a task by it.
    if (!answer.success() || id.empty()) {
        throw std::runtime_error("start of " + sharePath + " failed: " + answer.run.out);
    }
    return id;
}

Answer Md5Api::Status(const std::string& taskId) const {
    return Call("status", {"taskid=" + taskId});
}

Answer Md5Api::Stop(const std::string& taskId) const { return Call("stop", {"taskid=" + taskId}); }

Answer Md5Api::Floor() const { return Call("start", {}); }

Md5Api Md5Api::With(const std::map<std::string, std::string>& overrides) const {
    return Md5Api(user_, env_.With(overrides));
}

}  // namespace bench
