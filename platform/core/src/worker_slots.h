// The caps on workers: each holds a flock on slot files for as long as it
// needs them, so a slot frees the moment its holder ends, even by SIGKILL.
#pragma once

#include "worker_settings.h"

#include <sys/types.h>

#include <string>

namespace corx {

// The verified slot folder of the user: TASK_ROOT/zuvo-workers-UID, a real
// folder owned by uid and closed to group and others; -1 with errno otherwise.
int OpenSlotFolder(uid_t uid);

// A slot file of the folder, opened read-only for flock: made when missing
// (mode 0444), never followed, never blocked on, refused unless it is a
// regular file of a single link; -1 with errno.
int OpenSlotFile(int folderFd, const std::string& name);

// A close-on-exec descriptor that holds the lock of a free one of
// PREFIX-0 .. PREFIX-(count-1); -1 with errno EAGAIN when none is free (a
// file that cannot be used counts as taken).
int TakeFreeSlot(int folderFd, const char* prefix, int count);

// What a worker holds from its fork on: one of its user's worker places and
// the user's verified slot folder, in which it later takes its running slot.
struct WorkerPlace {
    int member = -1;
    int userFolder = -1;
};

// False with errno EAGAIN when all ZUVO_WORKER_LIMIT places of the caller's
// real uid are taken, or with the folders' error.
bool TakeWorkerPlace(const WorkerSettings& settings, WorkerPlace& place);
void ReleaseWorkerPlace(WorkerPlace& place);

}  // namespace corx
