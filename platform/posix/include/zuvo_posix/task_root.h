// The folder under which the task store and the worker slots live: ZUVO_TASK_ROOT, or /tmp.
#pragma once

#include "zuvo_posix/unique_fd.h"

namespace zuvo::posix {

enum class MissingRoot { Fail, CreateAsRoot };

// The setting as given (relative ones included), or the default.
const char* TaskRootPath();

// The root, verified: a real folder owned by root that, when group or others may write
// in it, is sticky. Invalid with errno: EINVAL for a relative setting, EACCES for an unsafe
// root, ENOENT for a missing one that is not made. CreateAsRoot makes a missing root, mode
// 01777, but only when running as root.
UniqueFd OpenTaskRoot(MissingRoot missing);

}  // namespace zuvo::posix
