/*
 * Takes the socket's path from the environment; unset and empty both give null.
 */
#include "zuvo_turns/turn_socket.h"

#include <cstdlib>

namespace zuvo::turns {

const char* TurnSocketPath() {
    const char* path = std::getenv("ZUVO_TURN_SOCKET");
    return path != nullptr && *path != '\0' ? path : nullptr;
}

}  // namespace zuvo::turns
