// One web-API request as the host serves it, whether it came from the command line or from CGI.
#pragma once

#include <json/value.h>

#include <string>

struct Request {
    std::string modulesDir;  // empty: the folder beside the binary's own
    std::string user;
    std::string session;
    std::string api;
    int version = 0;
    std::string method;
    Json::Value params{Json::objectValue};
};

// True when the whole text is one decimal int, as a request's version must be.
bool ParseVersion(const std::string& text, int& version);
