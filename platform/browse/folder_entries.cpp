/*
 * Scans an open folder once into a compact sorted list, then builds full entries for a requested
 * slice of it. Read has to succeed before Window, which indexes the list Read filled and looks the
 * names up again through the same open directory. Links are followed through links_, and one it
 * cannot follow counts as Other. The PathInfo is held by reference, so it must outlive the object.
 */
#include "folder_entries.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace browse {

namespace {

EntryType TypeOf(mode_t mode) {
    if (S_ISDIR(mode)) {
        return EntryType::Folder;
    }
    return S_ISREG(mode) ? EntryType::File : EntryType::Other;
}

}  // namespace

FolderEntries::FolderEntries(int folderFd, const PathInfo& folder)
    : folder_(fdopendir(folderFd)), info_(folder), links_(folder, folderFd) {
    // fdopendir takes over the descriptor only when it succeeds, so a failed one is closed here.
    // errno is put back because close may change it and Read reports it later.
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
        // readdir returns null at the end and on an error alike; only an errno cleared before each
        // call tells them apart, since the Stat of an earlier entry may have left one behind.
        errno = 0;
        const dirent* entry = readdir(folder_);
        if (entry == nullptr) {
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        EntryType type = EntryType::Other;
        if (entry->d_type == DT_DIR) {
            type = EntryType::Folder;
        } else if (entry->d_type == DT_REG) {
            type = EntryType::File;
        } else if (entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
            // Where a link leads decides where it sorts; the judge looks at anything else itself.
            struct stat status;
            type =
                links_.Stat(std::string(name), status) ? TypeOf(status.st_mode) : EntryType::Other;
        }
        names_.push_back({arena_.Add(name), static_cast<std::uint16_t>(name.size()), type});
    }
    if (errno != 0) {
        VlbParseErrnoToError(errno, info_.realPath.c_str(), "readdir");
        return false;
    }
    // Folder "b" with files "a" and "Z" sorts as b, Z, a: folders first, then plain byte order,
    // where capitals precede small letters.
    std::sort(names_.begin(), names_.end(), [](const ListedName& a, const ListedName& b) {
        const bool aFolder = a.type == EntryType::Folder;
        const bool bFolder = b.type == EntryType::Folder;
        return aFolder != bFolder ? aFolder : a.view() < b.view();
    });
    return true;
}

std::vector<FolderEntry> FolderEntries::Window(std::size_t offset, std::size_t limit) {
    std::vector<FolderEntry> window;
    // Subtracting, rather than adding offset and limit, cannot overflow. With 5 names, offset 3
    // and limit 1000 give entries 3 and 4; offset 9 gives none.
    for (std::size_t i = offset; i < names_.size() && i - offset < limit; ++i) {
        FolderEntry entry;
        entry.name = names_[i].view();
        // Judged as it is now, yet sorted by what Read saw.
        entry.type = Judge(entry.name, entry.status);
        window.push_back(std::move(entry));
    }
    return window;
}

EntryType FolderEntries::Judge(const std::string& name, struct stat& status) {
    if (fstatat(dirfd(folder_), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        status = {};
        return EntryType::Other;
    }
    if (!S_ISLNK(status.st_mode)) {
        return TypeOf(status.st_mode);
    }
    struct stat target {};
    if (!links_.Stat(name, target)) {
        return EntryType::Other;
    }
    status = target;
    return TypeOf(target.st_mode);
}

}  // namespace browse
