// One SCGI connection, served in a child of the front that ends after it.
#pragma once

#include "web_answer.h"

// Limits how long a child waits for its request's head and body: a web server that sends only
// part of one must not hold a child for ever.
constexpr unsigned kScgiReadSeconds = 10;

// Reads the request of the connection, answers it through serve (after the same checks as the
// CGI mode) and writes the answer; a malformed head is answered 908, one that never ends is not
// answered: SIGALRM ends the child after kScgiReadSeconds.
void ServeScgiConnection(int connection, const RequestServer& serve);
