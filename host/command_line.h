// The host's command line: one request and where to find the modules.
#pragma once

#include "request.h"

#include <string>

extern const char* const kUsage;

// False with the reason in error when the arguments do not form a request.
bool ParseCommandLine(int argc, const char* const argv[], Request& line, std::string& error);

// "[--modules DIR] --scgi SOCKET": the SCGI front instead of one request.
struct FrontOptions {
    std::string modulesDir;  // empty: the folder beside the binary's own
    std::string socketPath;
};

// Whether the options ask for the front ("--scgi" among them).
bool AsksForFront(int argc, const char* const argv[]);

// False with the reason in error when the arguments are not exactly the front's options.
bool ParseFrontCommandLine(int argc, const char* const argv[], FrontOptions& options,
                           std::string& error);
