// The SCGI front's server: it never serves a request itself; each accepted connection is served
// by a child forked for it alone, which ends after it.
#pragma once

#include <functional>

// At most this many children serve at once unless ZUVO_FRONT_MAX_CHILDREN (1 to 65536) says
// otherwise; further connections wait in the socket's backlog.
constexpr int kDefaultFrontMaxChildren = 256;

int FrontMaxChildren();

// Accepts connections on the listening socket until SIGTERM, SIGINT or SIGHUP; serveConnection
// runs in the child, with the default reactions to those signals and without the listening
// socket. Every child
// is reaped. 0 once stopped by a signal.
int RunScgiServer(int listener, int maxChildren,
                  const std::function<void(int connection)>& serveConnection);
