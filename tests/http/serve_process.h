// scripts/serve run as a child, the way someone starts it at a terminal: in a process group of
// its own, with the usual reactions to signals, read until it says it is serving.
#pragma once

#include "scratch_dir.h"

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct RunAs {
    uid_t uid;
    gid_t gid;
};

class ServeProcess {
public:
    // Starts SERVE_SCRIPT with the arguments and this process's environment plus env, and waits
    // up to a minute for its "Serving" line; unless the arguments name a state folder, it gets a
    // fresh one of its own (the user of runAs owns it), never the real one in the home folder.
    // started() is false when it ended before that; exitStatus() then tells how (exit code 77: the
    // user of runAs cannot run the build).
    ServeProcess(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env,
                 std::optional<RunAs> runAs = std::nullopt);
    ~ServeProcess();
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;

    bool started() const { return started_; }
    // What it printed on standard output, up to and including the "Serving" line.
    const std::vector<std::string>& lines() const { return lines_; }
    pid_t pid() const { return pid_; }
    // The lighttpd it started, found among its children; -1 if none runs.
    pid_t LighttpdPid() const;
    // The SCGI front it started (webapi-host --scgi), found the same way; -1 if none runs.
    pid_t FrontPid() const;
    // The door in front of lighttpd (zuvo-door), found the same way; -1 if none runs.
    pid_t DoorPid() const;
    // The turn broker (zuvo-turns), found the same way; -1 if none runs.
    pid_t TurnsPid() const;

    // Sends the signal (to the whole group, as a terminal's Ctrl-C does, when group is true)
    // and waits up to a minute for the script to end; its wait status, -1 if it had to be killed.
    int Stop(int signal, bool group);
    // Waits up to the limit for the script to end of itself; its wait status, -1 if it still runs.
    int WaitForEnd(std::chrono::milliseconds limit);
    // The wait status once it ended (-1 when it had to be killed), else -1.
    int exitStatus() const { return status_.value_or(-1); }

private:
    ScratchDir stateParent_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    bool started_ = false;
    std::vector<std::string> lines_;
};

// Starts serve with "--port PORT" before the arguments, PORT a free loopback port; another test
// may take the port before lighttpd binds it, so a few ports are tried; the last try if none
// of them started.
std::unique_ptr<ServeProcess> StartServe(const std::vector<std::string>& args,
                                         const std::map<std::string, std::string>& env, int& port,
                                         std::optional<RunAs> runAs = std::nullopt);

// The PAM service zuvo-serve, which the package installs, put in /etc/pam.d for a run from the
// source tree and removed again with the object; one already there is left as it is.
class PlacedPamService {
public:
    PlacedPamService();
    ~PlacedPamService();
    PlacedPamService(const PlacedPamService&) = delete;
    PlacedPamService& operator=(const PlacedPamService&) = delete;

private:
    bool placed_ = false;
};
