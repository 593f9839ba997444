#include "store_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zuvo_posix/safe_folder.h"
#include "zuvo_posix/task_root.h"

namespace KRT::detail {

namespace {

constexpr const char* kFolderPrefix = "zuvo-tasks-";
constexpr std::size_t kMaxUserNameLength = 64;

// Made only by the user or by root for the user, so that nobody plants a folder for another.
UniqueFd createUserFolder(int rootFd, const std::string& name, const Account& account) {
    uid_t self = geteuid();
    if (self != 0 && self != account.uid) {
        return {};
    }
    return zuvo::posix::CreatePrivateFolder(rootFd, name, account.uid, account.gid);
}

}  // namespace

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
    UniqueFd root = zuvo::posix::OpenTaskRoot(zuvo::posix::MissingRoot::CreateAsRoot);
    if (!root.valid()) {
        return std::nullopt;
    }
    std::string name = kFolderPrefix + user;
    UniqueFd fd = zuvo::posix::OpenFolder(root.get(), name.c_str());
    if (!fd.valid() && errno == ENOENT) {
        fd = createUserFolder(root.get(), name, *account);
    }
    if (!fd.valid() || !zuvo::posix::IsPrivateFolderOf(fd.get(), account->uid)) {
        return std::nullopt;
    }
    return UserFolder{std::move(fd), account->uid, account->gid};
}

bool isUserFolderMissing(const std::string& user) {
    if (!isValidUserName(user)) {
        return false;
    }
    UniqueFd root = zuvo::posix::OpenTaskRoot(zuvo::posix::MissingRoot::Fail);
    if (!root.valid()) {
        return false;
    }
    std::string name = kFolderPrefix + user;
    struct stat st {};
    return fstatat(root.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

}  // namespace KRT::detail
