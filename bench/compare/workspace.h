// The benchmark's scratch tree: a share of generated files served to the user
// "nobody", its shares file, and task-store roots owned by root.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

class Workspace {
public:
    Workspace();
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    static constexpr const char* kUser = "nobody";
    static constexpr const char* kShare = "bench";

    const std::string& dir() const { return dir_; }
    std::string sharesFile() const { return dir_ + "/shares.json"; }
    // The name as a request names it ("/bench/NAME") and as the file system does.
    static std::string SharePath(const std::string& name);
    std::string RealPath(const std::string& name) const;

    // A file of that many pseudo-random bytes (distinct per seed), read once so it is page-cached.
    void MakeFile(const std::string& name, std::uint64_t bytes, std::uint64_t seed) const;
    // A FIFO nobody writes: a worker reading it runs until it is stopped.
    void MakeFifo(const std::string& name) const;
    // A new, empty task-store root (root-owned, 01777) below the workspace.
    std::string NewTaskRoot(const std::string& name) const;
    static std::string UserFolder(const std::string& taskRoot, const std::string& user = kUser);

private:
    std::string dir_;
};

// Reads a file to its end so that it sits in the page cache.
void ReadThrough(const std::string& path);

}  // namespace bench
