// Runs the real webapi-host as a web server runs a CGI program: no arguments,
// the request in the environment and the body on standard input.
#pragma once

#include "host_process.h"

#include <map>
#include <string>

// The environment is this process's, with `env` added or replaced.
HostRun RunCgiHost(const std::map<std::string, std::string>& env, const std::string& body);
