// Runs the real webapi-host binary as a separate process, its output read
// through pipes as a web server would (a worker that kept them open would hang the run).
#pragma once

#include "process_run.h"

#include <map>
#include <string>
#include <vector>

namespace testkit {

using HostRun = ProcessRun;

// The webapi-host of this build.
std::string HostBinary();

// This process's environment as NAME=VALUE entries, with `env` added or replaced.
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& env);

// On the command line; the environment is this process's, with `env` added or replaced.
HostRun RunHost(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {});

// As a web server runs a CGI program: no arguments, the request in the environment (this
// process's, with `env` added or replaced) and the body on standard input.
HostRun RunCgiHost(const std::map<std::string, std::string>& env, const std::string& body);

}  // namespace testkit

// The suites name these unqualified.
using testkit::EnvironmentWith;
using testkit::HostRun;
using testkit::RunHost;
