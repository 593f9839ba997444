/*
 * Builds the temporary directory tree that a benchmark works in and deletes it again. The
 * constructor makes the directory, the share and the shares file; the other methods add files,
 * FIFOs and task roots below it. The paths they give out are valid only while the Workspace lives.
 * Check turns a failed system call into an exception that names the step.
 */
#include "workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace bench {

namespace {

// The message comes from errno, so the condition must be the result of the call itself.
void Check(bool ok, const std::string& what) {
    if (!ok) {
        throw std::runtime_error(what + ": " + std::strerror(errno));
    }
}

// splitmix64: fast, and different seeds give different files.
std::uint64_t NextRandom(std::uint64_t& state) {
    // The increment is odd, so the state passes through all 2^64 values before it repeats.
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace

Workspace::Workspace() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zuvo-bench-XXXXXX";
    // mkdtemp replaces the X's in place, so the pattern holds the real path only after this call.
    Check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    dir_ = pattern;
    // mkdtemp gives mode 0700, which would keep other users out of the share below.
    Check(chmod(dir_.c_str(), 0755) == 0, "chmod " + dir_);
    Check(mkdir((dir_ + "/share").c_str(), 0755) == 0, "mkdir share");
    std::ofstream(sharesFile()) << "{\"shares\":[{\"name\":\"" << kShare << "\",\"path\":\"" << dir_
                                << "/share\",\"users\":[\"" << kUser << "\"]}]}\n";
    // The temporary stream above has closed by now, and this sets the mode whatever the umask was.
    Check(chmod(sharesFile().c_str(), 0644) == 0, "chmod shares file");
}

Workspace::~Workspace() {
    // With an error code remove_all reports failures without throwing, as a destructor must not
    // throw.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string Workspace::SharePath(const std::string& name) {
    return "/" + std::string(kShare) + "/" + name;
}

std::string Workspace::RealPath(const std::string& name) const { return dir_ + "/share/" + name; }

void Workspace::MakeFile(const std::string& name, std::uint64_t bytes, std::uint64_t seed) const {
    const std::string path = RealPath(name);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Check(fd >= 0, "create " + path);
    // 131072 words of 8 bytes make 1 MiB: a file of 1.5 MiB is written as 1048576 and then 524288
    // bytes, and one of 0 bytes stays empty.
    std::vector<std::uint64_t> block(1 << 17);
    std::uint64_t state = seed;
    for (std::uint64_t left = bytes; left > 0;) {
        for (std::uint64_t& word : block) {
            word = NextRandom(state);
        }
        const std::size_t chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size() * 8));
        Check(write(fd, block.data(), chunk) == static_cast<ssize_t>(chunk), "write " + path);
        left -= chunk;
    }
    Check(fchmod(fd, 0644) == 0 && close(fd) == 0, "close " + path);
    ReadThrough(path);
}

void Workspace::MakeFifo(const std::string& name) const {
    const std::string path = RealPath(name);
    Check(mkfifo(path.c_str(), 0644) == 0 && chmod(path.c_str(), 0644) == 0, "mkfifo " + path);
}

std::string Workspace::NewTaskRoot(const std::string& name) const {
    const std::string path = dir_ + "/" + name;
    // mkdir fails on a name already used, so a root is never shared. The umask would cut the mode
    // given to mkdir, hence the chmod; the sticky bit keeps users from removing each other's
    // folders.
    Check(mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), 01777) == 0, "mkdir " + path);
    return path;
}

std::string Workspace::UserFolder(const std::string& taskRoot, const std::string& user) {
    return taskRoot + "/zuvo-tasks-" + user;
}

void ReadThrough(const std::string& path) {
    // On a FIFO without a writer this open would block.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    Check(fd >= 0, "open " + path);
    std::vector<char> buffer(1 << 20);
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
}

}  // namespace bench
