// The SCGI front's server: it never serves a request itself. A small pool of its children wait
// in accept; each serves one connection and ends, and the front forks the next. The front admits
// each child's request by its user, so that no user holds more than a share of the children.
#pragma once

#include <functional>

// At most this many children at once unless ZUVO_FRONT_MAX_CHILDREN (1 to 65536) says
// otherwise; further connections wait in the socket's backlog.
constexpr int kDefaultFrontMaxChildren = 256;

// Children waiting in accept (within the limit above).
constexpr int kFrontPoolChildren = 4;

int FrontMaxChildren();

struct FrontLimits {
    int maxChildren = kDefaultFrontMaxChildren;
    int userChildren = 0;  // see FrontUserChildren
};

// Serves one accepted connection in a child; channel is the child's end of its admission
// channel to the front (front_admission.h).
using ConnectionServer = std::function<void(int connection, int channel)>;

// Keeps the pool and admits the children's requests until SIGTERM, SIGINT or SIGHUP;
// serve runs in the child, with the default reactions to those signals and without the
// listening socket. Every child is reaped; those still waiting are ended with the front. 0 once
// stopped by a signal.
int RunScgiServer(int listener, const FrontLimits& limits, const ConnectionServer& serve);
