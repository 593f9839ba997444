// The file manager's support library: identity switch, umask, error codes,
// shares and path resolution, parameter splitting and process termination.
#pragma once

#include <json/value.h>
#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

// The codes that VlbLibGetErr yields; distinct from every API code of the modules.
enum VlbError : int {
    VLB_ERR_NONE = 0,
    VLB_ERR_UNKNOWN_USER = 1001,
    VLB_ERR_SWITCH_DENIED = 1002,
    VLB_ERR_BAD_PATH = 1003,
    VLB_ERR_NO_SUCH_SHARE = 1004,
    VLB_ERR_OUTSIDE_SHARE = 1005,
    VLB_ERR_SHARES_CONFIG = 1006,
    VLB_ERR_ACCESS_DENIED = 1007,
    VLB_ERR_NOT_FOUND = 1008,
    VLB_ERR_NAME_TOO_LONG = 1009,
    VLB_ERR_FILE_SYSTEM = 1010,
    VLB_ERR_TOO_MANY_LINKS = 1011,
    VLB_ERR_NOT_A_FOLDER = 1012,
    VLB_ERR_NOT_A_FILE = 1014,
};

// The library's code for its last failure in this process.
int VlbLibGetErr();

// Switches real, effective and saved user and group ids and the supplementary
// groups to the named user. 0 on success (also when already that user), -1
// on failure with the reason for VlbLibGetErr. The session id is not consulted.
int VlbLibUGIDSet(const char* sessionId, const char* user);

// Puts the file manager's umask (022) in force; returns what restores the previous one.
unsigned int VlbLibUmask();
void VlbLibRestoreUmask(unsigned int saved);

// The library's code for a failed file operation (errno, path, operation name);
// also becomes the last error.
int VlbParseErrnoToError(int err, const char* path, const char* operation);

// Non-zero when the user may list the share that the path's first component names.
int CheckShareListPrivilege(const char* user, const char* sessionId, const char* path);

// The names of the shares in force for the user (whether the user may list them or
// not), in the order of the shares file. Non-zero on success; zero with the reason
// (VLB_ERR_SHARES_CONFIG) for VlbLibGetErr.
int VlbLibShareNames(const char* user, std::vector<std::string>& names);

struct PathInfo {
    std::string shareName;
    std::string shareRoot;  // the real path of the share's folder
    std::string realPath;
    std::string relativePath;  // below the share's folder, no leading "/"
    std::string requestedPath;
    std::string fileName;
    std::string owner;  // the user the path was resolved for
};

class PathInfoFactory {
public:
    // Resolves "/SHARE/REST" to the real path below the share's folder, never
    // outside it; the last component need not exist. ".." of the path is judged
    // by its text; symlinks are followed one at a time from the share's real
    // root: a relative target goes on from the link's folder, an absolute one
    // only when it lies at or below the share's real path, every other way out
    // is VLB_ERR_OUTSIDE_SHARE, and more than 40 links VLB_ERR_TOO_MANY_LINKS.
    // A link whose target inside the share is missing resolves to that target.
    // Non-zero on success; zero with the reason for VlbLibGetErr.
    static int create(const char* user, const std::string& path, PathInfo& info);
};

// Opens read-only (close-on-exec) the file that a PathInfo filled by
// PathInfoFactory::create names, walking again from its share's real root as
// create does, so a name swapped since for a symlink out of the share is
// refused. Opening never blocks, but a FIFO waits until a writer came, with
// waitMask as the signal mask meanwhile (as ppoll; null keeps the caller's):
// a caller that blocks a signal around the call and leaves it out of
// waitMask is interrupted by it, even when it arrived before the wait. The
// descriptor (blocking), or -1 with the reason for VlbLibGetErr and errno:
// EISDIR for a folder, EINTR when a signal handler interrupted the wait.
int VlbLibOpenPathInfoFile(const PathInfo& info, const sigset_t* waitMask);

// Opens read-only (close-on-exec) the folder that a PathInfo filled by
// PathInfoFactory::create names, walking again from its share's real root as
// create does. The descriptor, for fdopendir and fstatat, or -1 with the reason
// for VlbLibGetErr: VLB_ERR_NOT_A_FOLDER when the path names something else,
// VLB_ERR_NOT_FOUND when it names nothing, else the codes of create.
int VlbLibOpenPathInfoFolder(const PathInfo& info);

// Opens read-only (close-on-exec) the regular file that a PathInfo filled by
// PathInfoFactory::create names, walking again from its share's real root as
// create does. Nothing else is ever opened: a FIFO, a device, a socket or a
// folder is VLB_ERR_NOT_A_FILE, so no open waits and no driver is woken. The
// descriptor, or -1 with the reason for VlbLibGetErr: VLB_ERR_NOT_FOUND when
// the path names nothing, else the codes of create.
int VlbLibOpenPathInfoRegularFile(const PathInfo& info);

// What the entry `name` of the folder that a PathInfo names leads to: the entry
// itself, or for a symlink its target, followed by the walk of
// PathInfoFactory::create, so nothing outside the share is ever statted.
// Non-zero with the status in `target` when it leads to something inside the
// share; zero with errno otherwise (EXDEV for a link out of the share, ENOENT
// for one whose target inside the share is missing, ELOOP for a loop). Nothing is logged: a link
// out is no failure of the caller's.
int VlbLibStatPathInfoEntry(const PathInfo& folder, const std::string& name, struct stat& target);

// VlbLibStatPathInfoEntry for many entries of one folder, at the cost of what they are: the
// folders from the share's root down to this one are opened once, a link's walk starts from
// them, and each distinct link text is resolved once in the object's life (a listing's).
class PathInfoEntryJudge {
public:
    // `folderFd`, when given, is the folder as the caller opened it (VlbLibOpenPathInfoFolder):
    // its entries are the ones judged, even if another folder has taken its path since.
    explicit PathInfoEntryJudge(const PathInfo& folder, int folderFd = -1);
    ~PathInfoEntryJudge();
    PathInfoEntryJudge(const PathInfoEntryJudge&) = delete;
    PathInfoEntryJudge& operator=(const PathInfoEntryJudge&) = delete;

    // As VlbLibStatPathInfoEntry.
    int Stat(const std::string& name, struct stat& target);

private:
    struct Resolved;
    std::unique_ptr<Resolved> resolved_;
};

// The paths that a request parameter names, as a JSON array of strings.
// Version 1 splits text at the separator; version 2 also takes a JSON array
// of strings, or text that parses as one. Empty pieces are dropped; trim
// true also strips blanks around each piece.
Json::Value StringExplodeEx(const Json::Value& value, const char* separator, int version,
                            bool trim);

// Delivers SIGTERM to a process that still leads its own process group.
// Non-zero on success; zero with errno set on failure (ESRCH for a pid
// that is gone or no longer leads its group).
int DoKill(int pid);
// When the process of pid started (clock ticks after boot): beside the pid, it tells that
// process from a later one given the same pid. 0 when it is gone or /proc does not tell.
unsigned long long VlbLibProcessStartTime(int pid);
// DoKill for the one process of pid that started at startTime, and at the same moment for the
// rest of the group it leads (a worker's tool ends without waiting for the worker's handler).
// Zero with errno ESRCH, and no signal, when pid is gone or names a process that started at
// another time; EACCES when /proc does not tell.
int DoKillStarted(int pid, unsigned long long startTime);
