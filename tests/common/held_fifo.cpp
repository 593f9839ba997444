#include "held_fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace testkit {

HeldFifo::HeldFifo(const std::string& path) {
    if ((mkfifo(path.c_str(), 0644) != 0 && errno != EEXIST) || chmod(path.c_str(), 0644) != 0) {
        throw std::runtime_error("mkfifo " + path);
    }
    // Read and write: open returns at once, and the byte waits in the pipe for the reader.
    fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0 || write(fd_, "x", 1) != 1) {
        throw std::runtime_error("cannot feed " + path);
    }
}

void HeldFifo::Release() {
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = -1;
}

}  // namespace testkit
