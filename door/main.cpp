// zuvo-door ADDRESS PORT BACKEND_SOCKET PER_ADDRESS: listens on ADDRESS:PORT (IPv4 or IPv6) and
// hands each connection to lighttpd at BACKEND_SOCKET, at most PER_ADDRESS at once from one
// client address; the connections beyond are closed as they come.
#include "door.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int Listen(const std::string& address, int port) {
    sockaddr_storage storage{};
    socklen_t size = 0;
    auto& in4 = reinterpret_cast<sockaddr_in&>(storage);
    auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
    if (inet_pton(AF_INET, address.c_str(), &in4.sin_addr) == 1) {
        in4.sin_family = AF_INET;
        in4.sin_port = htons(static_cast<uint16_t>(port));
        size = sizeof in4;
    } else if (inet_pton(AF_INET6, address.c_str(), &in6.sin6_addr) == 1) {
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<uint16_t>(port));
        size = sizeof in6;
    } else {
        return -1;
    }
    const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int yes = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 || listen(fd, 1024) != 0) {
        std::fprintf(stderr, "zuvo-door: cannot listen on %s port %d: %s\n", address.c_str(), port,
                     std::strerror(errno));
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: zuvo-door ADDRESS PORT BACKEND_SOCKET PER_ADDRESS\n");
        return 2;
    }
    const int port = std::atoi(argv[2]);
    DoorSettings settings;
    settings.backendPath = argv[3];
    settings.perAddress = std::atoi(argv[4]);
    if (port < 1 || port > 65535 || settings.perAddress < 1) {
        std::fprintf(stderr, "zuvo-door: a port from 1 to 65535 and a limit of 1 or more\n");
        return 2;
    }
    // Two descriptors a connection: the soft limit a service or a login starts with (1024) would
    // end the door's room at about 500 connections, four addresses' worth, far below lighttpd's.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    settings.listenFd = Listen(argv[1], port);
    if (settings.listenFd < 0) {
        return 1;
    }
    return RunDoor(settings);
}
