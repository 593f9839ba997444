// The door in front of lighttpd: takes the connections of the listening socket, at most a
// number of them from one client address at once, and relays each to lighttpd's Unix socket
// after a PROXY protocol line that names the client, so that lighttpd sees who it serves.
#pragma once

#include <string>

struct DoorSettings {
    int listenFd = -1;        // listening, non-blocking
    std::string backendPath;  // lighttpd's Unix socket
    int perAddress = 0;       // connections one client address may hold at once
};

// Serves until a fatal error; returns the process's exit status.
int RunDoor(const DoorSettings& settings);
