// What a worker and the turn broker share: where the broker listens and what it sends.
#pragma once

namespace zuvo::turns {

// The connection that reads it holds a turn until it closes.
constexpr char kGrant = 'T';
// Sent at once to a worker that arrives while no turn is free: it waits in line for its grant.
constexpr char kQueued = 'Q';

// ZUVO_TURN_SOCKET, the path of the broker's listening socket; null when it is unset or empty,
// which means that no broker hands out the machine's turns.
const char* TurnSocketPath();

}  // namespace zuvo::turns
