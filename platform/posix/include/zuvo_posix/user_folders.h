// A user's folders in the task root: the task store's and the worker slots'.
#pragma once

#include <sys/types.h>

#include <string>

namespace zuvo::posix {

std::string TaskFolderName(const std::string& user);
std::string SlotFolderName(uid_t uid);

// For root, just before a request takes the user's identity. In a shared root anyone may make
// a folder under the user's names before the user does, and the user's own store would refuse
// it for ever; what another ordinary user made there is swapped, in one rename, for a new
// private folder of the user's, and kept beside it under a name of its own. A missing folder
// is left for the user's first task to make; a root that is missing or unsafe is not touched.
void ClaimUserFolders(const std::string& user, uid_t uid, gid_t gid);

}  // namespace zuvo::posix
