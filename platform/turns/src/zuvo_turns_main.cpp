// zuvo-turns SOCKET: the turn broker. Run by root beside the SCGI front; workers of every
// user connect to SOCKET (made mode 0666: the folder that holds it decides who reaches it).
#include "turn_broker.h"
#include "turn_queue.h"
#include "turn_settings.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "zuvo_posix/unique_fd.h"

namespace {

// Every user's connections at their bound, and more; root may raise its hard limit.
constexpr rlim_t kDescriptors = 1 << 20;

void RaiseDescriptorLimit() {
    rlimit limit{kDescriptors, kDescriptors};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0 && getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int Fail(const char* what, const std::string& path) {
    std::fprintf(stderr, "zuvo-turns: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zuvo-turns SOCKET\n");
        return 2;
    }
    const std::string path = argv[1];
    // Bound and listening under another name first: the socket at the path is ready for every user.
    const std::string pending = path + ".pending";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || pending.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return Fail("cannot listen on", path);
    }
    std::memcpy(address.sun_path, pending.c_str(), pending.size());
    RaiseDescriptorLimit();
    unlink(pending.c_str());
    const zuvo::posix::UniqueFd listening(
        socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listening.valid() ||
        bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return Fail("cannot listen on", path);
    }
    if (listen(listening.get(), SOMAXCONN) != 0 || chmod(pending.c_str(), 0666) != 0 ||
        rename(pending.c_str(), path.c_str()) != 0) {
        const int status = Fail("cannot listen on", path);
        unlink(pending.c_str());
        return status;
    }
    const zuvo::turns::TurnSettings settings = zuvo::turns::ReadTurnSettings();
    zuvo::turns::TurnQueue queue(settings.machineCap, settings.share);
    const bool served = zuvo::turns::ServeTurns(listening.get(), queue);
    const int err = errno;
    unlink(path.c_str());
    errno = err;
    return served ? 0 : Fail("stopped serving", path);
}
