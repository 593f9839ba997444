#include "share_walk.h"

#include "descriptor_path.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

namespace vlb {

namespace {

// The kernel's own bound on the links one lookup follows.
constexpr int kMostLinks = 40;

bool Fail(int err) {
    errno = err;
    return false;
}

// The text of the symlink that an O_PATH | O_NOFOLLOW descriptor names.
bool LinkText(int fd, std::string& text) {
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t length = readlinkat(fd, "", buffer.data(), buffer.size());
        if (length < 0) {
            return false;
        }
        if (static_cast<size_t>(length) < buffer.size()) {
            text.assign(buffer.data(), static_cast<size_t>(length));
            return true;
        }
        if (buffer.size() > PATH_MAX) {
            return Fail(ENAMETOOLONG);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string ChildPath(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

bool IsBelowOrAt(const std::string& path, const std::string& root) {
    if (root == "/") {
        return !path.empty() && path[0] == '/';
    }
    return path == root || path.compare(0, root.size() + 1, root + "/") == 0;
}

// What the kernel names as the object's path, or its folder's plus the missing name.
bool FindRealPath(WalkEnd& end) {
    const bool missing = end.object.get() < 0;
    std::string path;
    if (!DescriptorPath(missing ? end.parent.get() : end.object.get(), path)) {
        return false;
    }
    end.realPath = missing ? ChildPath(path, end.missingName) : path;
    return true;
}

class Walk {
public:
    Walk(const std::string& rootPath, WalkLeaf leaf, const sigset_t* waitMask)
        : rootPath_(rootPath), rootNames_(NamesOf(rootPath)), leaf_(leaf), waitMask_(waitMask) {}

    bool Run(const std::string& relative, WalkEnd& end) {
        UniqueFd root(open(rootPath_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status;
        if (root.get() < 0 || fstat(root.get(), &status) != 0) {
            return false;
        }
        Enter(std::move(root), status);
        return Continue(relative, end);
    }

    // From a folder whose chain is open already; the chain stays the caller's.
    bool RunFrom(const FolderChain& chain, const std::string& relative, WalkEnd& end) {
        for (const FolderLevel& folder : chain) {
            FolderLevel copy{UniqueFd(), folder.device, folder.inode};
            if (folder.fd.valid()) {
                copy.fd.reset(fcntl(folder.fd.get(), F_DUPFD_CLOEXEC, 0));
                if (!copy.fd.valid()) {
                    return false;
                }
            }
            folders_.push_back(std::move(copy));
        }
        return !folders_.empty() ? Continue(relative, end) : Fail(EBADF);
    }

    // After a Run that ended on a folder: the folders from the root down to it.
    bool TakeChain(WalkEnd& end, FolderChain& chain) {
        if (!endedOnFolder_) {
            return Fail(ENOTDIR);
        }
        folders_.back().fd = std::move(end.object);
        chain = std::move(folders_);
        return true;
    }

private:
    bool Continue(const std::string& relative, WalkEnd& end) {
        const std::vector<std::string> names = NamesOf(relative);
        todo_.assign(names.begin(), names.end());
        while (!todo_.empty()) {
            std::string name = std::move(todo_.front());
            todo_.pop_front();
            bool done = false;
            if (!(name == ".." ? Up() : Step(name, end, done))) {
                return false;
            }
            if (done) {
                return true;
            }
        }
        // The walk ended on a folder.
        if (leaf_ == WalkLeaf::OpenForReading) {
            return Fail(EISDIR);
        }
        end.object = std::move(folders_.back().fd);
        endedOnFolder_ = true;
        return true;
    }

    int Folder() const { return folders_.back().fd.get(); }

    // Goes down into a folder; the one it leaves keeps its descriptor only if it is the root.
    void Enter(UniqueFd folder, const struct stat& status) {
        if (folders_.size() > 1) {
            folders_.back().fd.reset();
        }
        folders_.push_back({std::move(folder), status.st_dev, status.st_ino});
    }

    bool Up() {
        if (folders_.size() == 1) {
            return Fail(EXDEV);
        }
        const UniqueFd child = std::move(folders_.back().fd);
        folders_.pop_back();
        FolderLevel& parent = folders_.back();
        if (parent.fd.valid()) {
            return true;
        }
        // The folder the walk came through, or none: a folder on the way moved meanwhile.
        UniqueFd again(openat(child.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat status;
        if (!again.valid() || fstat(again.get(), &status) != 0) {
            return false;
        }
        if (status.st_dev != parent.device || status.st_ino != parent.inode) {
            return Fail(EXDEV);
        }
        parent.fd = std::move(again);
        return true;
    }

    // Also the end of a dangling link: its target lies inside the share, where it is missing
    // like any other name; a later walk judges whatever then appears there anew.
    bool Missing(const std::string& name, bool last, WalkEnd& end, bool& done) {
        if (!last || leaf_ != WalkLeaf::MayBeMissing) {
            return Fail(ENOENT);
        }
        end.parent = std::move(folders_.back().fd);
        end.missingName = name;
        done = true;
        return true;
    }

    bool Reached(UniqueFd object, WalkEnd& end, bool& done) {
        if (leaf_ == WalkLeaf::OpenForReading && !ReadyToRead(object.get())) {
            return false;
        }
        end.object = std::move(object);
        done = true;
        return true;
    }

    // A descriptor opened with O_NONBLOCK, made an ordinary blocking one once it may be read.
    bool ReadyToRead(int file) const {
        struct stat status;
        if (fstat(file, &status) != 0) {
            return false;
        }
        if (S_ISDIR(status.st_mode)) {
            return Fail(EISDIR);
        }
        if (S_ISFIFO(status.st_mode) && !AwaitWriter(file)) {
            return false;
        }
        const int flags = fcntl(file, F_GETFL);
        return flags >= 0 && fcntl(file, F_SETFL, flags & ~O_NONBLOCK) == 0;
    }

    // A FIFO opened without blocking reports neither input nor hang-up before a writer came.
    bool AwaitWriter(int fifo) const {
        pollfd ready{fifo, POLLIN, 0};
        int count;
        do {
            count = ppoll(&ready, 1, nullptr, waitMask_);
        } while (count == 0);
        return count > 0;
    }

    bool Step(const std::string& name, WalkEnd& end, bool& done) {
        const bool last = todo_.empty();
        const bool openLeaf = last && leaf_ == WalkLeaf::OpenForReading;
        if (openLeaf) {
            // Never blocking here: a FIFO then waits for its writer with the caller's wait mask.
            UniqueFd file(openat(Folder(), name.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
            if (file.get() >= 0) {
                return Reached(std::move(file), end, done);
            }
            if (errno == ENOENT) {
                return Missing(name, last, end, done);
            }
            // O_NOFOLLOW answers ELOOP for a symlink, which is looked at below.
            if (errno != ELOOP) {
                return false;
            }
        }
        UniqueFd object(openat(Folder(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (object.get() < 0) {
            return errno == ENOENT ? Missing(name, last, end, done) : false;
        }
        struct stat status;
        if (fstat(object.get(), &status) != 0) {
            return false;
        }
        if (S_ISLNK(status.st_mode)) {
            return Follow(object.get());
        }
        if (openLeaf) {
            // A symlink a moment ago: look at the name once more, at the cost of a link.
            todo_.push_front(name);
            return --linksLeft_ >= 0 || Fail(ELOOP);
        }
        if (S_ISDIR(status.st_mode)) {
            Enter(std::move(object), status);
            return true;
        }
        if (!last) {
            return Fail(ENOTDIR);
        }
        return Reached(std::move(object), end, done);
    }

    // Splices the link's target into the rest of the walk.
    bool Follow(int link) {
        if (--linksLeft_ < 0) {
            return Fail(ELOOP);
        }
        std::string text;
        if (!LinkText(link, text)) {
            return false;
        }
        std::vector<std::string> names = NamesOf(text);
        size_t skip = 0;
        if (!text.empty() && text[0] == '/') {
            if (!StartsWithRoot(names)) {
                return Fail(EXDEV);
            }
            skip = rootNames_.size();
            folders_.erase(folders_.begin() + 1, folders_.end());
        }
        todo_.insert(todo_.begin(), names.begin() + static_cast<std::ptrdiff_t>(skip), names.end());
        return true;
    }

    bool StartsWithRoot(const std::vector<std::string>& names) const {
        if (names.size() < rootNames_.size()) {
            return false;
        }
        for (size_t i = 0; i < rootNames_.size(); ++i) {
            if (names[i] != rootNames_[i]) {
                return false;
            }
        }
        return true;
    }

    const std::string rootPath_;
    const std::vector<std::string> rootNames_;
    const WalkLeaf leaf_;
    const sigset_t* const waitMask_;
    FolderChain folders_;  // from the root down to the folder the walk is in
    std::deque<std::string> todo_;
    int linksLeft_ = kMostLinks;
    bool endedOnFolder_ = false;
};

// Guards against a folder on the way being moved out of the share while it was walked.
bool EndsInside(const std::string& rootPath, WalkEnd& reached, WalkEnd& end) {
    if (!FindRealPath(reached)) {
        return false;
    }
    if (!IsBelowOrAt(reached.realPath, rootPath)) {
        return Fail(EXDEV);
    }
    end = std::move(reached);
    return true;
}

}  // namespace

std::vector<std::string> NamesOf(const std::string& path) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        std::string name = path.substr(start, end - start);
        if (!name.empty() && name != ".") {
            names.push_back(std::move(name));
        }
        start = end + 1;
    }
    return names;
}

bool WalkBelowRoot(const std::string& rootPath, const std::string& relative, WalkLeaf leaf,
                   const sigset_t* waitMask, WalkEnd& end) {
    WalkEnd reached;
    return Walk(rootPath, leaf, waitMask).Run(relative, reached) &&
           EndsInside(rootPath, reached, end);
}

bool OpenFolderChain(const std::string& rootPath, const std::string& relative, FolderChain& chain) {
    Walk walk(rootPath, WalkLeaf::MayBeMissing, nullptr);
    WalkEnd reached;
    if (!walk.Run(relative, reached)) {
        return false;
    }
    if (!reached.object.valid()) {
        return Fail(ENOENT);
    }
    std::string path;
    if (!DescriptorPath(reached.object.get(), path)) {
        return false;
    }
    if (!IsBelowOrAt(path, rootPath)) {
        return Fail(EXDEV);
    }
    return walk.TakeChain(reached, chain);
}

bool WalkBelowFolder(const std::string& rootPath, const FolderChain& chain,
                     const std::string& relative, WalkLeaf leaf, WalkEnd& end) {
    WalkEnd reached;
    return Walk(rootPath, leaf, nullptr).RunFrom(chain, relative, reached) &&
           EndsInside(rootPath, reached, end);
}

}  // namespace vlb
