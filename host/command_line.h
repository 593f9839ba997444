// The host's command line: one request and where to find the modules.
#pragma once

#include <json/value.h>

#include <string>

struct CommandLine {
    std::string modulesDir;  // empty: the folder beside the binary's own
    std::string user;
    std::string session;
    std::string api;
    int version = 0;
    std::string method;
    Json::Value params{Json::objectValue};
};

extern const char* const kUsage;

// False with the reason in error when the arguments do not form a request.
bool ParseCommandLine(int argc, const char* const argv[], CommandLine& line, std::string& error);
