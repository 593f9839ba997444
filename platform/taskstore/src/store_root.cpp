#include "store_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "zuvo_posix/safe_folder.h"
#include "zuvo_posix/task_root.h"
#include "zuvo_posix/user_folders.h"

namespace KRT::detail {

namespace {

constexpr std::size_t kMaxUserNameLength = 64;

// Made only by the user or by root for the user, so that nobody plants a folder for another.
UniqueFd createUserFolder(int rootFd, const std::string& name, const Account& account) {
    uid_t self = geteuid();
    if (self != 0 && self != account.uid) {
        return {};
    }
    return zuvo::posix::CreatePrivateFolder(rootFd, name, account.uid, account.gid);
}

// The folder that the last operation of this process used, kept so that the next one costs one
// look at the name and one at the descriptor instead of opening the root and the folder again.
struct KeptFolder {
    std::string path;
    uid_t uid = 0;
    gid_t gid = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    FolderFd fd;
};

bool isPrivateTo(const struct stat& st, uid_t uid) {
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

bool sameFile(const struct stat& st, const KeptFolder& kept) {
    return st.st_dev == kept.dev && st.st_ino == kept.ino;
}

// The kept folder while the name still leads to it and it is still private. An inode number
// is not given again while a descriptor holds it, so the same number is the same folder. The
// descriptor is checked too: a forked worker closes everything it inherits, and the number may
// since be another file's.
bool stillValid(const KeptFolder& kept, const std::string& path, uid_t uid) {
    if (kept.fd.get() < 0 || kept.path != path || kept.uid != uid) {
        return false;
    }
    struct stat held {};
    if (fstat(kept.fd.get(), &held) != 0 || !sameFile(held, kept)) {
        kept.fd.disown();
        return false;
    }
    struct stat named {};
    return fstatat(AT_FDCWD, path.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           sameFile(named, kept) && isPrivateTo(named, uid);
}

std::optional<UserFolder> openAfresh(const std::string& name, const Account& account) {
    UniqueFd root = zuvo::posix::OpenTaskRoot(zuvo::posix::MissingRoot::CreateAsRoot);
    if (!root.valid()) {
        return std::nullopt;
    }
    UniqueFd fd = zuvo::posix::OpenFolder(root.get(), name.c_str());
    if (!fd.valid() && errno == ENOENT) {
        fd = createUserFolder(root.get(), name, account);
    }
    if (!fd.valid() || !zuvo::posix::IsPrivateFolderOf(fd.get(), account.uid)) {
        return std::nullopt;
    }
    return UserFolder{FolderFd(std::move(fd)), account.uid, account.gid};
}

}  // namespace

struct FolderFd::Held {
    explicit Held(UniqueFd opened) : fd(opened.release()) {}
    ~Held() {
        if (ours.load()) {
            ::close(fd);
        }
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    int fd;
    std::atomic<bool> ours{true};
};

FolderFd::FolderFd(UniqueFd fd) : held_(std::make_shared<Held>(std::move(fd))) {}

int FolderFd::get() const { return held_ ? held_->fd : -1; }

void FolderFd::disown() const {
    if (held_) {
        held_->ours.store(false);
    }
}

bool isValidUserName(const std::string& user) {
    return !user.empty() && user != "." && user != ".." && user.size() <= kMaxUserNameLength &&
           user.find('/') == std::string::npos && user.find('\0') == std::string::npos;
}

std::optional<UserFolder> openUserFolder(const std::string& user) {
    if (!isValidUserName(user)) {
        return std::nullopt;
    }
    std::optional<Account> account = findAccount(user);
    if (!account) {
        return std::nullopt;
    }
    static std::mutex mutex;
    static KeptFolder kept;
    const std::string name = zuvo::posix::TaskFolderName(user);
    const std::string path = std::string(zuvo::posix::TaskRootPath()) + "/" + name;
    std::lock_guard<std::mutex> lock(mutex);
    if (stillValid(kept, path, account->uid)) {
        return UserFolder{kept.fd, kept.uid, kept.gid};
    }
    kept = KeptFolder{};
    std::optional<UserFolder> folder = openAfresh(name, *account);
    struct stat st {};
    if (folder && fstat(folder->fd.get(), &st) == 0) {
        kept = KeptFolder{path, folder->uid, folder->gid, st.st_dev, st.st_ino, folder->fd};
    }
    return folder;
}

bool isUserFolderMissing(const std::string& user) {
    if (!isValidUserName(user)) {
        return false;
    }
    UniqueFd root = zuvo::posix::OpenTaskRoot(zuvo::posix::MissingRoot::Fail);
    if (!root.valid()) {
        return false;
    }
    std::string name = zuvo::posix::TaskFolderName(user);
    struct stat st {};
    return fstatat(root.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

}  // namespace KRT::detail
