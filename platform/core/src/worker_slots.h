// The per-user cap on running workers: each worker holds a flock on one slot
// file of its user's slot folder for its whole life.
#pragma once

#include <sys/types.h>

namespace corx {

// The verified slot folder of the user: TASK_ROOT/zuvo-workers-UID, a real
// folder owned by uid and closed to group and others; -1 with errno otherwise.
int OpenSlotFolder(uid_t uid);

// A close-on-exec descriptor that holds a free slot of the caller's real uid;
// -1 with errno EAGAIN when every slot is taken, or the folder's error.
int TakeWorkerSlot();

}  // namespace corx
