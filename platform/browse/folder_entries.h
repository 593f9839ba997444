// The entries of an open folder: every name read and sorted, folders first, then
// by the names' bytes; only the window that is answered is statted.
#pragma once

#include "name_arena.h"
#include "vlb_support.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace browse {

// "Other": FIFOs, devices, sockets, and symlinks that lead out of the share or nowhere.
enum class EntryType : std::uint8_t { Folder, File, Other };

struct FolderEntry {
    std::string name;
    EntryType type = EntryType::Other;
    struct stat status {};  // the target's for a link inside the share, else the entry's own
};

class FolderEntries {
public:
    // Takes the descriptor of the folder that `folder` names (VlbLibOpenPathInfoFolder).
    FolderEntries(int folderFd, const PathInfo& folder);
    ~FolderEntries();
    FolderEntries(const FolderEntries&) = delete;
    FolderEntries& operator=(const FolderEntries&) = delete;

    // Reads every entry but "." and ".." and sorts them. False with the reason for
    // VlbLibGetErr when the folder cannot be read.
    bool Read();
    std::size_t Total() const { return names_.size(); }
    // The entries [offset, offset + limit) of the sorted ones, statted. An entry that
    // vanished since it was read is "other".
    std::vector<FolderEntry> Window(std::size_t offset, std::size_t limit);

private:
    // What Read keeps of an entry: a name of the arena and where it sorts, little beside the
    // name's own bytes for a folder of many.
    struct ListedName {
        const char* bytes;
        std::uint16_t length;
        EntryType type;
        std::string_view view() const { return {bytes, length}; }
    };

    // The entry's type, and its status as Window answers it.
    EntryType Judge(const std::string& name, struct stat& status);

    DIR* folder_;
    const PathInfo& info_;
    PathInfoEntryJudge links_;
    NameArena arena_;
    std::vector<ListedName> names_;
};

}  // namespace browse
