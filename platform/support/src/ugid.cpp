#include <errno.h>
#include <grp.h>
#include <unistd.h>

#include "last_error.h"
#include "user_entry.h"
#include "vlb_support.h"
#include "zuvo_posix/user_folders.h"

namespace {

bool RunsAs(uid_t uid, gid_t gid) {
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) {
        return false;
    }
    return ruid == uid && euid == uid && suid == uid && rgid == gid && egid == gid && sgid == gid;
}

}  // namespace

int VlbLibUGIDSet(const char* /*sessionId*/, const char* user) {
    vlb::UserEntry entry;
    if (!vlb::LookupUser(user, entry)) {
        vlb::SetLastError(VLB_ERR_UNKNOWN_USER);
        // The user database sets no errno for a name it does not know; callers log %m.
        errno = EINVAL;
        return -1;
    }
    if (RunsAs(entry.uid, entry.gid)) {
        return 0;
    }
    zuvo::posix::ClaimUserFolders(entry.name, entry.uid, entry.gid);
    // Groups before ids: once the uid is dropped the groups can no longer be changed.
    if (initgroups(entry.name.c_str(), entry.gid) != 0 ||
        setresgid(entry.gid, entry.gid, entry.gid) != 0 ||
        setresuid(entry.uid, entry.uid, entry.uid) != 0 || !RunsAs(entry.uid, entry.gid)) {
        vlb::SetLastError(VLB_ERR_SWITCH_DENIED);
        return -1;
    }
    return 0;
}
