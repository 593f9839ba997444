// The turn broker of this build (zuvo-turns), run by the test as a child with a socket in a
// root-owned folder that every user may pass through, ended with the object.
#pragma once

#include "scratch_dir.h"

#include <sys/types.h>

#include <string>

namespace testkit {

class TurnBroker {
public:
    // share 0 leaves ZUVO_MACHINE_SHARE unset (half the cap). Throws when it does not listen.
    explicit TurnBroker(int machineCap, int share = 0);
    ~TurnBroker();
    TurnBroker(const TurnBroker&) = delete;
    TurnBroker& operator=(const TurnBroker&) = delete;

    // For ZUVO_TURN_SOCKET.
    const std::string& SocketPath() const { return socket_; }
    pid_t Pid() const { return pid_; }

private:
    ScratchDir folder_;
    std::string socket_;
    pid_t pid_ = -1;
};

}  // namespace testkit
