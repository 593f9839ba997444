// A worker takes a slot of its user's running cap, then one of the machine's.
// At each of the two stages the waiting workers line up on a flock of the
// folder's "queue" file: only the one that holds it, the head, looks for a
// free slot, every few milliseconds; the rest sleep in flock, which the
// kernel grants roughly in the order asked.
#include "worker_turn.h"
#include "corx_core.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace {

constexpr long kHeadPollNanoseconds = 5 * 1000 * 1000;

struct Stage {
    int folder = -1;
    int cap = 0;
    int queue = -1;
    int slot = -1;
};

struct Turn {
    bool placed = false;
    Stage user;
    Stage machine;
};

Turn gTurn;

void Close(int& fd) {
    if (fd >= 0) {
        close(fd);
    }
    fd = -1;
}

enum class Progress { Held, NotYet, Failed };

Progress Advance(Stage& stage, bool wait) {
    if (stage.slot >= 0) {
        return Progress::Held;
    }
    if (stage.queue < 0) {
        const int queue = corx::OpenSlotFile(stage.folder, "queue");
        if (queue < 0) {
            return Progress::Failed;
        }
        if (flock(queue, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            close(queue);
            errno = err;
            return err == EINTR || err == EWOULDBLOCK ? Progress::NotYet : Progress::Failed;
        }
        stage.queue = queue;
    }
    stage.slot = corx::TakeFreeSlot(stage.folder, "slot", stage.cap);
    if (stage.slot >= 0) {
        Close(stage.queue);
        return Progress::Held;
    }
    if (wait) {
        // A signal ends the pause early; the caller then reaches its safe point.
        const timespec pause{0, kHeadPollNanoseconds};
        nanosleep(&pause, nullptr);
    }
    return Progress::NotYet;
}

int Step(bool wait) {
    if (!gTurn.placed) {
        errno = ECHILD;
        return -1;
    }
    for (Stage* stage : {&gTurn.user, &gTurn.machine}) {
        switch (Advance(*stage, wait)) {
            case Progress::Held:
                continue;
            case Progress::NotYet:
                return 0;
            case Progress::Failed:
                return -1;
        }
    }
    return 1;
}

}  // namespace

namespace corx {

void RememberTurnPlace(const WorkerPlace& place, const WorkerSettings& settings) {
    gTurn = Turn{};
    gTurn.placed = true;
    gTurn.user.folder = place.userFolder;
    gTurn.user.cap = settings.userCap;
    gTurn.machine.folder = place.machineFolder;
    gTurn.machine.cap = settings.machineCap;
}

}  // namespace corx

int CORXTakeTurn() { return Step(false); }

int CORXWaitTurn() { return Step(true); }
