// The turn broker's server: it listens on a Unix socket, lines up each connection as a worker
// of the user that SO_PEERCRED names, sends it the grant in its turn, and frees the turn the
// moment the connection closes, so that a worker killed outright gives its turn back at once.
#pragma once

#include "turn_queue.h"

namespace zuvo::turns {

// One user's connections, waiting or holding, beyond which further ones are closed at once:
// above any user's worker limit, so only connections that are no workers meet it.
constexpr int kMaxConnectionsOfAUser = 4096;

// Serves connections on listenFd (a listening, non-blocking socket) until a SIGTERM, SIGINT
// or SIGHUP arrives; false with errno when it cannot go on.
bool ServeTurns(int listenFd, TurnQueue& queue);

}  // namespace zuvo::turns
