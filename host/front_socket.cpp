#include "front_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool Address(const std::string& path, sockaddr_un& address) {
    address = sockaddr_un();
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

bool FolderIsPrivate(const std::string& folder, std::string& error) {
    struct stat info;
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
        (info.st_mode & 077) != 0) {
        error = "the socket's folder " + folder +
                " must be a folder of this user that no one else may enter (mode 0700)";
        return false;
    }
    return true;
}

// True when nothing is at the path, or only a socket of this user that nobody listens on.
bool PathIsFree(const std::string& path, const sockaddr_un& address, std::string& error) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
        return errno == ENOENT;
    }
    if (!S_ISSOCK(info.st_mode) || info.st_uid != geteuid()) {
        error = path + " exists and is not a socket of this user";
        return false;
    }
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool listened = probe >= 0 && connect(probe, reinterpret_cast<const sockaddr*>(&address),
                                                sizeof address) == 0;
    if (probe >= 0) {
        close(probe);
    }
    if (listened) {
        error = "another server listens on " + path;
        return false;
    }
    return true;
}

}  // namespace

FrontSocket::FrontSocket(const std::string& path, std::string& error) : path_(path) {
    // Bound under a name of its own and moved into place once it listens.
    const std::string fresh = path + ".new";
    sockaddr_un address, freshAddress;
    if (!Address(path, address) || !Address(fresh, freshAddress)) {
        error = "the socket path is empty or too long for a Unix socket: " + path;
        return;
    }
    if (!FolderIsPrivate(FolderOf(path), error) || !PathIsFree(path, address, error)) {
        return;
    }
    unlink(fresh.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const mode_t umaskBefore = umask(0177);
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&freshAddress),
                                       sizeof freshAddress) == 0;
    umask(umaskBefore);
    struct stat info;
    if (!bound || listen(fd, SOMAXCONN) != 0 || rename(fresh.c_str(), path.c_str()) != 0 ||
        lstat(path.c_str(), &info) != 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        unlink(fresh.c_str());
        return;
    }
    fd_ = fd;
    inode_ = info.st_ino;
}

FrontSocket::~FrontSocket() {
    if (fd_ < 0) {
        return;
    }
    close(fd_);
    struct stat info;
    if (lstat(path_.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_ino == inode_) {
        unlink(path_.c_str());
    }
}
