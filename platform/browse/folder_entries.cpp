#include "folder_entries.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace browse {

namespace {

EntryType TypeOf(mode_t mode) {
    if (S_ISDIR(mode)) {
        return EntryType::Folder;
    }
    return S_ISREG(mode) ? EntryType::File : EntryType::Other;
}

bool ComesFirst(const FolderEntry& a, const FolderEntry& b) {
    const bool aFolder = a.type == EntryType::Folder;
    const bool bFolder = b.type == EntryType::Folder;
    if (aFolder != bFolder) {
        return aFolder;
    }
    return a.name < b.name;
}

}  // namespace

FolderEntries::FolderEntries(int folderFd, const PathInfo& folder)
    : folder_(fdopendir(folderFd)), info_(folder) {
    if (folder_ == nullptr) {
        const int err = errno;
        close(folderFd);
        errno = err;
    }
}

FolderEntries::~FolderEntries() {
    if (folder_ != nullptr) {
        closedir(folder_);
    }
}

bool FolderEntries::Read() {
    if (folder_ == nullptr) {
        VlbParseErrnoToError(errno, info_.realPath.c_str(), "fdopendir");
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(folder_);
        if (entry == nullptr) {
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        FolderEntry read;
        read.name = name;
        if (entry->d_type == DT_DIR) {
            read.type = EntryType::Folder;
        } else if (entry->d_type == DT_REG) {
            read.type = EntryType::File;
        } else if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            // Where a link leads decides where it sorts.
            Judge(read);
        }
        entries_.push_back(std::move(read));
    }
    if (errno != 0) {
        VlbParseErrnoToError(errno, info_.realPath.c_str(), "readdir");
        return false;
    }
    std::sort(entries_.begin(), entries_.end(), ComesFirst);
    return true;
}

std::vector<FolderEntry> FolderEntries::Window(std::size_t offset, std::size_t limit) {
    std::vector<FolderEntry> window;
    for (std::size_t i = offset; i < entries_.size() && i - offset < limit; ++i) {
        FolderEntry& entry = entries_[i];
        if (!entry.statted) {
            Judge(entry);
        }
        window.push_back(entry);
    }
    return window;
}

void FolderEntries::Judge(FolderEntry& entry) const {
    entry.statted = true;
    if (fstatat(dirfd(folder_), entry.name.c_str(), &entry.status, AT_SYMLINK_NOFOLLOW) != 0) {
        entry.status = {};
        entry.type = EntryType::Other;
        return;
    }
    if (!S_ISLNK(entry.status.st_mode)) {
        entry.type = TypeOf(entry.status.st_mode);
        return;
    }
    struct stat target {};
    if (VlbLibStatPathInfoEntry(info_, entry.name, target)) {
        entry.status = target;
        entry.type = TypeOf(target.st_mode);
    } else {
        entry.type = EntryType::Other;
    }
}

}  // namespace browse
