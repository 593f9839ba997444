// A scratch tree as a NAS holds one: a share that the users may read, its shares file and
// task-store roots, all removed with the object.
#pragma once

#include "scratch_dir.h"
#include "shares_file.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testkit {

class ShareTree {
public:
    // The share is ROOT/share, named shareName in the shares file, listed for the users.
    explicit ShareTree(const std::vector<std::string>& users, std::string shareName = "files");

    const std::string& Root() const { return scratch_.Root(); }
    std::string Path(const std::string& name) const { return scratch_.Path(name); }
    std::string ShareDir() const { return scratch_.Path("share"); }
    std::string SharesFile() const { return scratch_.Path("shares.json"); }
    // ROOT/tasks, 01777 like /tmp.
    std::string TaskRoot() const { return scratch_.Path("tasks"); }
    // A further share ROOT/name (an empty folder) listed for the users; its folder.
    std::string AddShare(const std::string& name, const std::vector<std::string>& users);

    // The name as a request names it ("/SHARE/RELATIVE") and as the file system does.
    std::string SharePath(const std::string& relative) const;
    std::string RealPath(const std::string& relative) const;

    // ZUVO_SHARES and ZUVO_TASK_ROOT for requests; the task root defaults to TaskRoot().
    std::map<std::string, std::string> Settings(const std::string& taskRoot = "") const;

    // Files below the share, readable by everyone, folders on the way made; the real path.
    std::string MakeFile(const std::string& relative, const std::string& content) const;
    // That many pseudo-random bytes, distinct per seed, written a block at a time.
    std::string MakeRandomFile(const std::string& relative, std::uint64_t bytes,
                               std::uint64_t seed) const;
    // A FIFO nobody writes: a worker reading it runs until it is stopped.
    std::string MakeFifo(const std::string& relative) const;

    // A new, empty task-store root (root-owned, 01777) in the tree.
    std::string NewTaskRoot(const std::string& name) const;
    // The user's task folder below a task root.
    static std::string TaskFolder(const std::string& taskRoot, const std::string& user);

private:
    void MakeFolders(const std::string& relative) const;
    void WriteSharesFile() const;
    ScratchDir scratch_;
    std::string shareName_;
    std::vector<Share> shares_;
};

}  // namespace testkit
