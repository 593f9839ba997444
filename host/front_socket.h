// The listening Unix socket of the SCGI front, reachable only by the web server: it lies in a
// folder that only the front's own user may enter, and has mode 0600.
#pragma once

#include <sys/types.h>

#include <string>

class FrontSocket {
public:
    // Listens at path. Refused (fd() is -1, the reason in error) when the path's folder is not a
    // real folder of this user closed to everyone else (mode 0700 or stricter), when the path
    // exists and is not a socket of this user, or when another server still listens on it. The
    // socket appears at path only once it listens.
    FrontSocket(const std::string& path, std::string& error);
    // Removes the socket from its path, unless something else has taken the path since.
    ~FrontSocket();
    FrontSocket(const FrontSocket&) = delete;
    FrontSocket& operator=(const FrontSocket&) = delete;

    int fd() const { return fd_; }

private:
    std::string path_;
    int fd_ = -1;
    ino_t inode_ = 0;
};
