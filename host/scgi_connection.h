// One SCGI connection, served in a child of the front that ends after it.
#pragma once

#include "web_answer.h"

// Limits how long a child waits for its request's head and body: a web server that sends only
// part of one must not hold a child for ever.
constexpr unsigned kScgiReadSeconds = 10;

// What a browser is told to wait before it asks again when its user's share of the front's
// children is taken.
constexpr unsigned kBusyRetrySeconds = 5;

// Reads the request of the connection, asks the front over channel to admit it for its user
// (a refusal is answered 910 with HTTP 503 at once), takes the login's identity and limits the
// front found, answers it through serve (after the same checks as the CGI mode) and writes the
// answer; a malformed head is answered 908, one that never ends is not answered: SIGALRM ends
// the child after kScgiReadSeconds.
void ServeScgiConnection(int connection, int channel, const RequestServer& serve);
