#include "task_record.h"

#include "answer.h"
#include "read_file.h"
#include "share_tree.h"

namespace testkit {

Json::Value TaskRecord(const std::string& taskRoot, const std::string& user,
                       const std::string& taskId) {
    return ParseEnvelope(ReadFile(ShareTree::TaskFolder(taskRoot, user) + "/" + taskId + ".json"));
}

int WorkerPid(const std::string& taskRoot, const std::string& user, const std::string& taskId) {
    const Json::Value data = TaskRecord(taskRoot, user, taskId)["properties"]["data"];
    return data.isObject() && data["pid"].isInt() ? data["pid"].asInt() : -1;
}

}  // namespace testkit
