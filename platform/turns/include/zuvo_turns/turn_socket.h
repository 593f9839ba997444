// What a worker and the turn broker share: where the broker listens and what it sends.
#pragma once

namespace zuvo::turns {

// The broker's one message: the connection that reads it holds a turn until it closes.
constexpr char kGrant = 'T';

// ZUVO_TURN_SOCKET, the path of the broker's listening socket; null when it is unset or empty,
// which means that no broker hands out the machine's turns.
const char* TurnSocketPath();

}  // namespace zuvo::turns
