#include "share_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace testkit {

namespace fs = std::filesystem;

namespace {

void Check(bool ok, const std::string& what) {
    if (!ok) {
        throw std::runtime_error(what + ": " + std::strerror(errno));
    }
}

// splitmix64: fast, and different seeds give different files.
std::uint64_t NextRandom(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

}  // namespace

ShareTree::ShareTree(const std::vector<std::string>& users, std::string shareName)
    : shareName_(std::move(shareName)) {
    // Every user must reach the share and the task root through the scratch folder.
    Check(chmod(scratch_.Root().c_str(), 0755) == 0, "chmod " + scratch_.Root());
    Check(mkdir(ShareDir().c_str(), 0755) == 0 && chmod(ShareDir().c_str(), 0755) == 0,
          "mkdir " + ShareDir());
    Check(mkdir(TaskRoot().c_str(), 0755) == 0 && chmod(TaskRoot().c_str(), 01777) == 0,
          "mkdir " + TaskRoot());
    shares_.push_back({shareName_, ShareDir(), users});
    WriteSharesFile();
}

std::string ShareTree::AddShare(const std::string& name, const std::vector<std::string>& users) {
    std::string folder = scratch_.Path(name);
    Check(mkdir(folder.c_str(), 0755) == 0 && chmod(folder.c_str(), 0755) == 0, "mkdir " + folder);
    shares_.push_back({name, folder, users});
    WriteSharesFile();
    return folder;
}

void ShareTree::WriteSharesFile() const {
    std::ofstream(SharesFile(), std::ios::trunc) << SharesFileText(shares_);
    Check(chmod(SharesFile().c_str(), 0644) == 0, "chmod " + SharesFile());
}

std::string ShareTree::SharePath(const std::string& relative) const {
    return "/" + shareName_ + "/" + relative;
}

std::string ShareTree::RealPath(const std::string& relative) const {
    return ShareDir() + "/" + relative;
}

std::map<std::string, std::string> ShareTree::Settings(const std::string& taskRoot) const {
    return {{"ZUVO_SHARES", SharesFile()},
            {"ZUVO_TASK_ROOT", taskRoot.empty() ? TaskRoot() : taskRoot}};
}

void ShareTree::MakeFolders(const std::string& relative) const {
    const fs::path parent = fs::path(RealPath(relative)).parent_path();
    fs::create_directories(parent);
    for (fs::path dir = parent; dir.string().size() > ShareDir().size(); dir = dir.parent_path()) {
        Check(chmod(dir.c_str(), 0755) == 0, "chmod " + dir.string());
    }
}

std::string ShareTree::MakeFile(const std::string& relative, const std::string& content) const {
    MakeFolders(relative);
    std::string path = RealPath(relative);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    Check(static_cast<bool>(out.flush()), "write " + path);
    Check(chmod(path.c_str(), 0644) == 0, "chmod " + path);
    return path;
}

std::string ShareTree::MakeRandomFile(const std::string& relative, std::uint64_t bytes,
                                      std::uint64_t seed) const {
    MakeFolders(relative);
    std::string path = RealPath(relative);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Check(fd >= 0, "create " + path);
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
    return path;
}

std::string ShareTree::MakeFifo(const std::string& relative) const {
    MakeFolders(relative);
    std::string path = RealPath(relative);
    Check(mkfifo(path.c_str(), 0644) == 0 && chmod(path.c_str(), 0644) == 0, "mkfifo " + path);
    return path;
}

std::string ShareTree::NewTaskRoot(const std::string& name) const {
    std::string path = scratch_.Path(name);
    Check(mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), 01777) == 0, "mkdir " + path);
    return path;
}

std::string ShareTree::TaskFolder(const std::string& taskRoot, const std::string& user) {
    return taskRoot + "/zuvo-tasks-" + user;
}

}  // namespace testkit
