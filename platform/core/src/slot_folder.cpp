#include "worker_slots.h"

#include <cerrno>
#include <string>

#include "zuvo_posix/safe_folder.h"
#include "zuvo_posix/task_root.h"
#include "zuvo_posix/user_folders.h"

namespace corx {

namespace {

namespace posix = zuvo::posix;

// A symlink or a file in a folder's place is refused like any other unsafe folder.
int RefusalOf(int error) { return error == ELOOP || error == ENOTDIR ? EACCES : error; }

// The folder name of the task root, made by create when missing and refused unless isSafe.
template <typename Create, typename IsSafe>
int OpenInTaskRoot(const std::string& name, Create create, IsSafe isSafe) {
    const posix::UniqueFd root = posix::OpenTaskRoot(posix::MissingRoot::Fail);
    if (!root.valid()) {
        return -1;
    }
    posix::UniqueFd fd = posix::OpenFolder(root.get(), name.c_str());
    if (!fd.valid() && errno == ENOENT) {
        fd = create(root.get());
    }
    if (!fd.valid()) {
        errno = RefusalOf(errno);
        return -1;
    }
    if (!isSafe(fd.get())) {
        errno = EACCES;
        return -1;
    }
    return fd.release();
}

}  // namespace

int OpenSlotFolder(uid_t uid) {
    const std::string name = posix::SlotFolderName(uid);
    return OpenInTaskRoot(
        name,
        [&name, uid](int rootFd) {
            return posix::CreatePrivateFolder(rootFd, name, uid, static_cast<gid_t>(-1));
        },
        [uid](int fd) { return posix::IsPrivateFolderOf(fd, uid); });
}

}  // namespace corx
