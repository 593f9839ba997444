#include "krt_task.h"

#include "store_internal.h"

#include <memory>

namespace KRT {

TaskMgr::TaskMgr(const char* user) : user_(user != nullptr ? user : "") {}

Task* TaskMgr::getTask(const std::string& id) const {
    // Checked on the whole string: a NUL inside would otherwise cut it to a valid id.
    if (!detail::isValidTaskId(id) || !detail::isValidUserName(user_)) {
        return nullptr;
    }
    std::unique_ptr<Task> task(new Task(user_.c_str(), id.c_str(), Task::Existing{}));
    return task->reload() ? task.release() : nullptr;
}

}  // namespace KRT
