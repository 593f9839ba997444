// The host's command line: one request and where to find the modules.
#pragma once

#include "request.h"

#include <string>

extern const char* const kUsage;

// False with the reason in error when the arguments do not form a request.
bool ParseCommandLine(int argc, const char* const argv[], Request& line, std::string& error);
