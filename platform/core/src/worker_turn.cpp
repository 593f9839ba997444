// A worker takes a slot of its user's running cap, then a turn of the machine's from the turn
// broker. At the user's stage the waiting workers line up on a flock of the folder's "queue"
// file: only the one that holds it, the head, looks for a free slot, every few milliseconds;
// the rest sleep in flock, which the kernel grants roughly in the order asked. At the
// machine's stage the worker connects to the broker, which answers at once with a grant or
// with its place in line, then with the grant; the connection, kept to the worker's end, is
// the turn.
#include "worker_turn.h"
#include "corx_core.h"

#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "zuvo_turns/turn_socket.h"

namespace {

constexpr long kHeadPollNanoseconds = 5 * 1000 * 1000;

struct UserStage {
    int folder = -1;
    int cap = 0;
    int queue = -1;
    int slot = -1;
};

struct MachineStage {
    bool held = false;
    int broker = -1;
};

struct Turn {
    bool placed = false;
    UserStage user;
    MachineStage machine;
};

Turn gTurn;

void Close(int& fd) {
    if (fd >= 0) {
        close(fd);
    }
    fd = -1;
}

// A signal ends the pause early; the caller then reaches its safe point.
void PauseForHead() {
    const timespec pause{0, kHeadPollNanoseconds};
    nanosleep(&pause, nullptr);
}

enum class Progress { Held, NotYet, Failed };

Progress Advance(UserStage& stage, bool wait) {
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
        PauseForHead();
    }
    return Progress::NotYet;
}

// Connected at the first call; a full backlog is tried again later, like a busy slot.
Progress Connect(MachineStage& stage, const char* path, bool wait) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return Progress::Failed;
    }
    std::strcpy(address.sun_path, path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return Progress::Failed;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        if (err != EAGAIN) {
            return Progress::Failed;
        }
        if (wait) {
            PauseForHead();
        }
        return Progress::NotYet;
    }
    stage.broker = fd;
    return Progress::Held;
}

// How long a take waits for the broker's first answer, a grant or its place in line; a broker
// slower than that leaves the worker queued, to be granted later as in the wait.
constexpr int kFirstAnswerMs = 100;

Progress Advance(MachineStage& stage, bool wait) {
    const char* path = zuvo::turns::TurnSocketPath();
    // Without a broker only the user's cap applies.
    if (stage.held || path == nullptr) {
        return Progress::Held;
    }
    const bool arriving = stage.broker < 0;
    if (arriving) {
        const Progress connected = Connect(stage, path, wait);
        if (connected != Progress::Held) {
            return connected;
        }
    }
    if (wait || arriving) {
        pollfd ready{stage.broker, POLLIN, 0};
        // A signal handler ends the wait with EINTR, and the caller reaches its safe point.
        if (poll(&ready, 1, wait ? -1 : kFirstAnswerMs) < 0) {
            return errno == EINTR ? Progress::NotYet : Progress::Failed;
        }
    }
    char answer = 0;
    const ssize_t got = recv(stage.broker, &answer, 1, MSG_DONTWAIT);
    if (got == 1 && answer == zuvo::turns::kGrant) {
        stage.held = true;
        return Progress::Held;
    }
    if ((got == 1 && answer == zuvo::turns::kQueued) ||
        (got < 0 && (errno == EAGAIN || errno == EINTR))) {
        return Progress::NotYet;
    }
    // The broker ended, or sent what it never sends.
    Close(stage.broker);
    errno = ECONNRESET;
    return Progress::Failed;
}

int ResultOf(Progress progress) {
    return progress == Progress::Held ? 1 : progress == Progress::NotYet ? 0 : -1;
}

int Step(bool wait) {
    if (!gTurn.placed) {
        errno = ECHILD;
        return -1;
    }
    const Progress user = Advance(gTurn.user, wait);
    return user == Progress::Held ? ResultOf(Advance(gTurn.machine, wait)) : ResultOf(user);
}

}  // namespace

namespace corx {

void RememberTurnPlace(const WorkerPlace& place, const WorkerSettings& settings) {
    gTurn = Turn{};
    gTurn.placed = true;
    gTurn.user.folder = place.userFolder;
    gTurn.user.cap = settings.userCap;
}

}  // namespace corx

int CORXTakeTurn() { return Step(false); }

int CORXWaitTurn() { return Step(true); }
