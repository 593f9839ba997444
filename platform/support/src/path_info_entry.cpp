#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <unordered_map>

#include "share_walk.h"
#include "vlb_support.h"

namespace {

// Where one link text of the folder leads: errno 0 with the target's status, or why not.
struct Judgement {
    int err = 0;
    struct stat status {};
};

bool IsOneName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

int Answer(const Judgement& judgement, struct stat& target) {
    if (judgement.err != 0) {
        errno = judgement.err;
        return 0;
    }
    target = judgement.status;
    return 1;
}

}  // namespace

struct PathInfoEntryJudge::Resolved {
    std::string shareRoot;
    vlb::FolderChain chain;
    int chainErr = 0;  // why the chain could not be opened
    std::unordered_map<std::string, Judgement> byLinkText;

    Judgement Walk(const std::string& name) const {
        Judgement judgement;
        vlb::WalkEnd end;
        if (!vlb::WalkBelowFolder(shareRoot, chain, name, vlb::WalkLeaf::MayBeMissing, end)) {
            judgement.err = errno;
            return judgement;
        }
        if (!end.object.valid()) {
            judgement.err = ENOENT;
            return judgement;
        }
        if (fstat(end.object.get(), &judgement.status) != 0) {
            judgement.err = errno;
        }
        return judgement;
    }
};

PathInfoEntryJudge::PathInfoEntryJudge(const PathInfo& folder, int folderFd)
    : resolved_(new Resolved) {
    resolved_->shareRoot = folder.shareRoot;
    vlb::FolderChain& chain = resolved_->chain;
    if (!vlb::OpenFolderChain(folder.shareRoot, folder.relativePath, chain)) {
        resolved_->chainErr = errno;
        return;
    }
    if (folderFd < 0) {
        return;
    }
    // The caller's folder ends the chain: its links are read and followed from it, and a ".."
    // out of it climbs only to the folder the chain came through.
    struct stat status;
    vlb::FolderLevel listed{vlb::UniqueFd(fcntl(folderFd, F_DUPFD_CLOEXEC, 0)), 0, 0};
    if (!listed.fd.valid() || fstat(listed.fd.get(), &status) != 0) {
        resolved_->chainErr = errno;
        return;
    }
    listed.device = status.st_dev;
    listed.inode = status.st_ino;
    chain.back() = std::move(listed);
}

PathInfoEntryJudge::~PathInfoEntryJudge() = default;

int PathInfoEntryJudge::Stat(const std::string& name, struct stat& target) {
    // One name of the folder, never a way up or a path of its own.
    if (!IsOneName(name)) {
        errno = EINVAL;
        return 0;
    }
    if (resolved_->chainErr != 0) {
        errno = resolved_->chainErr;
        return 0;
    }
    const int folder = resolved_->chain.back().fd.get();
    char text[PATH_MAX];
    const ssize_t length = readlinkat(folder, name.c_str(), text, sizeof text);
    if (length < 0) {
        // Not a link: the entry itself, which lies in the folder and so inside the share.
        return errno == EINVAL && fstatat(folder, name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (static_cast<size_t>(length) == sizeof text) {
        return Answer(resolved_->Walk(name), target);
    }
    // A text leads where it leads from this folder, so links of the same text share one walk.
    const std::string key(text, static_cast<size_t>(length));
    auto known = resolved_->byLinkText.find(key);
    if (known == resolved_->byLinkText.end()) {
        known = resolved_->byLinkText.emplace(key, resolved_->Walk(name)).first;
    }
    return Answer(known->second, target);
}

int VlbLibStatPathInfoEntry(const PathInfo& folder, const std::string& name, struct stat& target) {
    return PathInfoEntryJudge(folder).Stat(name, target);
}
