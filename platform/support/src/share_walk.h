// Walks a path below a share's real root one name at a time and follows each
// symlink itself, so that no step, link target or ".." leads out of the share.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "zuvo_posix/unique_fd.h"

namespace vlb {

using zuvo::posix::UniqueFd;

// How the walk treats its last component.
enum class WalkLeaf {
    // Reached with O_PATH; it may be missing, also as the target of a symlink.
    MayBeMissing,
    // Opened read-only, a folder fails with EISDIR; a FIFO waits for a writer.
    OpenForReading,
};

struct WalkEnd {
    UniqueFd object;          // what the path names; unset when its last component is missing
    UniqueFd parent;          // for a missing last component: the folder it would be in
    std::string missingName;  // and its name
    std::string realPath;     // as the kernel names it (ENAMETOOLONG when 4096 bytes or more)
};

// Walks `relative` (names separated by "/") from the share's real root
// `rootPath`. A relative link target goes on from the link's folder; an
// absolute one only when it lies lexically at or below rootPath, from the
// root. A FIFO opened for reading waits for its writer with waitMask as the
// signal mask (null: the caller's), as ppoll does. False with errno: EXDEV
// for every way out of the share (".." above the root, a link target outside
// it, a folder on the way moved out meanwhile), ELOOP after too many links, EINTR when a signal
// interrupted the wait for a FIFO's writer, or what the kernel answered. The names of a path, in
// order; empty names and "." are left out, ".." is kept.
std::vector<std::string> NamesOf(const std::string& path);

bool WalkBelowRoot(const std::string& rootPath, const std::string& relative, WalkLeaf leaf,
                   const sigset_t* waitMask, WalkEnd& end);

// One folder of a walk, from the share's real root down: its identity, and its descriptor
// (O_PATH) while the walk needs one, for the root and the folder the walk is in. A folder
// left in between is reached again by its ".." when the walk climbs back, and only if it is
// still the one the walk came through; so a walk holds a few descriptors at any depth.
struct FolderLevel {
    UniqueFd fd;
    dev_t device = 0;
    ino_t inode = 0;
};

// The folders from a share's real root down to one folder below it, opened once for many
// walks that start there.
using FolderChain = std::vector<FolderLevel>;

// Walks `relative` from rootPath as WalkBelowRoot does; it must end on a folder (else false
// with ENOENT or ENOTDIR).
bool OpenFolderChain(const std::string& rootPath, const std::string& relative, FolderChain& chain);

// WalkBelowRoot, but `relative` goes on from the chain's last folder, and ".." climbs the
// chain. The chain is left as it was.
bool WalkBelowFolder(const std::string& rootPath, const FolderChain& chain,
                     const std::string& relative, WalkLeaf leaf, WalkEnd& end);

}  // namespace vlb
