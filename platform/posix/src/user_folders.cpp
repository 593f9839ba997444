#include "zuvo_posix/user_folders.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdint>

#include "zuvo_posix/random_bytes.h"
#include "zuvo_posix/safe_folder.h"
#include "zuvo_posix/task_root.h"
#include "zuvo_posix/unique_fd.h"

namespace zuvo::posix {

namespace {

// Root's own entries are an administrator's doing, and the user's own are the user's.
bool MadeByAnotherUser(int rootFd, const std::string& name, uid_t uid) {
    struct stat st {};
    return fstatat(rootFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != uid &&
           st.st_uid != 0;
}

std::string PlantedName(const std::string& name) {
    std::uint64_t random = 0;
    if (!RandomBytes(&random, sizeof random)) {
        return {};
    }
    char suffix[32];
    snprintf(suffix, sizeof suffix, ".planted-%016" PRIx64, random);
    return name + suffix;
}

// Nobody else can rename or remove root's entries of a sticky root, so the new folder stays
// the one made here until the exchange; the exchange follows no link.
void ReplacePlanted(int rootFd, const std::string& name, uid_t uid, gid_t gid) {
    const std::string planted = PlantedName(name);
    if (planted.empty() || mkdirat(rootFd, planted.c_str(), 0700) != 0) {
        return;
    }
    const UniqueFd fresh = OpenFolder(rootFd, planted.c_str());
    const bool ready =
        fresh.valid() && fchmod(fresh.get(), 0700) == 0 && fchown(fresh.get(), uid, gid) == 0;
    if (!ready || renameat2(rootFd, planted.c_str(), rootFd, name.c_str(), RENAME_EXCHANGE) != 0) {
        unlinkat(rootFd, planted.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

std::string TaskFolderName(const std::string& user) { return "zuvo-tasks-" + user; }

std::string SlotFolderName(uid_t uid) { return "zuvo-workers-" + std::to_string(uid); }

void ClaimUserFolders(const std::string& user, uid_t uid, gid_t gid) {
    if (geteuid() != 0 || uid == 0) {
        return;
    }
    const UniqueFd root = OpenTaskRoot(MissingRoot::Fail);
    if (!root.valid()) {
        return;
    }
    for (const std::string& name : {TaskFolderName(user), SlotFolderName(uid)}) {
        if (MadeByAnotherUser(root.get(), name, uid)) {
            ReplacePlanted(root.get(), name, uid, gid);
        }
    }
}

}  // namespace zuvo::posix
