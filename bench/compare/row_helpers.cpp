#include "rows.h"

#include <stdexcept>

namespace bench {

Md5Api BenchContext::ApiFor(const std::string& taskRoot) const {
    return Md5Api(Workspace::kUser,
                  ProcessEnv({{"ZUVO_SHARES", work.sharesFile()}, {"ZUVO_TASK_ROOT", taskRoot}}));
}

std::string DigestOfOpenssl(const std::string& output) {
    const std::size_t at = output.rfind("= ");
    return at == std::string::npos ? "" : output.substr(at + 2, 32);
}

std::string DigestOfMd5sum(const std::string& output) { return output.substr(0, 32); }

ProcessResult RunOpensslMd5(const std::string& realPath) {
    return Run({"/usr/bin/openssl", "md5", realPath}, ProcessEnv());
}

Json::Value StatusUntilFinished(const Md5Api& api, const std::string& taskId) {
    for (;;) {
        const Answer answer = api.Status(taskId);
        if (!answer.success()) {
            throw std::runtime_error("status of " + taskId + " failed: " + answer.run.out);
        }
        if (answer.data().get("finished", false).asBool()) {
            return answer.data();
        }
    }
}

}  // namespace bench
