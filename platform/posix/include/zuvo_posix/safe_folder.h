// Folders opened and made without following a link someone planted in their place.
#pragma once

#include <sys/types.h>

#include <string>

#include "zuvo_posix/unique_fd.h"

namespace zuvo::posix {

// The folder name below atFd (AT_FDCWD for a path), never through a symlink; invalid with errno.
UniqueFd OpenFolder(int atFd, const char* name);

// Makes the folder mode 0700 whatever the umask, owned by uid (and gid unless it is
// gid_t(-1)); one that appeared meanwhile is opened instead. Invalid with errno.
UniqueFd CreatePrivateFolder(int atFd, const std::string& name, uid_t uid, gid_t gid);

// A real folder owned by uid and closed to group and others.
bool IsPrivateFolderOf(int fd, uid_t uid);

}  // namespace zuvo::posix
