/*
 * Stands in for the platform support library: identity, umask, share paths, file opening and
 * killing. Results come from SupportFake, and calls are recorded as events with their arguments.
 * Where a call has a fault point, it comes before the event, so an injected fault is logged in
 * place of the call. The calls share state: failures set the last error that VlbLibGetErr returns,
 * and the opened descriptor is remembered for the other fakes. No identity, umask or foreign
 * process is really touched.
 */
#include "fake_helpers.h"
#include "platform_fakes.h"
#include "vlb_support.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <sstream>

namespace {

fakes::SupportFake& Support() { return fakes::Platform().support; }

// The base prefix gives a leading zero, so 23 is shown as "027".
std::string OctalText(unsigned int value) {
    std::ostringstream text;
    text << std::showbase << std::oct << value;
    return text.str();
}

// Splits "/SHARE/REST" into the share's name and what lies below it.
void SplitSharePath(const std::string& path, std::string& share, std::string& rest) {
    // "//music//a/b/" gives the share "music" and the rest "a/b": repeated slashes are skipped and
    // trailing ones removed. A path that is empty or only slashes gives two empty strings.
    const std::size_t begin = path.find_first_not_of('/');
    if (begin == std::string::npos) {
        share.clear();
        rest.clear();
        return;
    }
    const std::size_t slash = path.find('/', begin);
    share = path.substr(begin, slash == std::string::npos ? std::string::npos : slash - begin);
    // Stays npos for "/music" and "/music/" alike, so both name the share itself with an empty
    // rest.
    const std::size_t restBegin =
        slash == std::string::npos ? std::string::npos : path.find_first_not_of('/', slash);
    rest = restBegin == std::string::npos ? "" : path.substr(restBegin);
    while (!rest.empty() && rest.back() == '/') {
        rest.pop_back();
    }
}

// Whether the call holds SIGTERM back and the wait lets it through.
std::string SigTermMasks(const sigset_t* waitMask) {
    sigset_t current;
    // With a null new set, sigprocmask changes nothing and just reports the current mask.
    sigprocmask(SIG_SETMASK, nullptr, &current);
    // A null wait mask counts as not letting the signal in.
    const bool waitLetsItIn = waitMask != nullptr && sigismember(waitMask, SIGTERM) == 0;
    return std::string(sigismember(&current, SIGTERM) == 1 ? "blocked" : "unblocked") +
           (waitLetsItIn ? ", wait unblocks" : ", wait blocks");
}

}  // namespace

int VlbLibGetErr() { return Support().lastError; }

int VlbLibUGIDSet(const char* sessionId, const char* user) {
    fakes::FaultPoint("ugid");
    fakes::Record("ugid " + fakes::TextOrNull(sessionId) + " " + fakes::TextOrNull(user));
    // Results are used up one per call, and an empty queue means success.
    if (Support().ugidResults.empty()) {
        return 0;
    }
    const int result = Support().ugidResults.front();
    Support().ugidResults.pop_front();
    return result;
}

unsigned int VlbLibUmask() {
    fakes::FaultPoint("umask");
    fakes::Record("umask.set");
    // The caller hands this value back to VlbLibRestoreUmask, whose event shows whether it was
    // kept intact.
    return Support().savedUmask;
}

void VlbLibRestoreUmask(unsigned int saved) { fakes::Record("umask.restore " + OctalText(saved)); }

int VlbParseErrnoToError(int err, const char* path, const char* operation) {
    fakes::Record("parseErrno " + std::to_string(err) + " " + fakes::TextOrNull(path) + " " +
                  fakes::TextOrNull(operation));
    // The library's answer also becomes its last error.
    Support().lastError = Support().parseErrnoResult;
    return Support().parseErrnoResult;
}

int CheckShareListPrivilege(const char* user, const char* sessionId, const char* path) {
    fakes::FaultPoint("privilege");
    fakes::Record("privilege " + fakes::TextOrNull(user) + " " + fakes::TextOrNull(sessionId) +
                  " " + fakes::TextOrNull(path));
    return Support().privilege;
}

// Zero means failure here and leaves info untouched. Otherwise "/music/a/b.txt" gives the share
// "music", the root "/real/music", the relative path "a/b.txt", the real path
// "/real/music/a/b.txt" and the file name "b.txt". Nothing is looked up on disk.
int PathInfoFactory::create(const char* user, const std::string& path, PathInfo& info) {
    fakes::FaultPoint("pathinfo");
    fakes::Record("pathinfo " + fakes::TextOrNull(user) + " " + path);
    if (Support().pathResult == 0) {
        return 0;
    }
    std::string share;
    std::string rest;
    SplitSharePath(path, share, rest);
    info.shareName = share;
    info.shareRoot = "/real/" + share;
    info.relativePath = rest;
    // A configured real path replaces just this field, so a test can let it differ from the share
    // root and relative path.
    info.realPath =
        Support().realPath.value_or(rest.empty() ? info.shareRoot : info.shareRoot + "/" + rest);
    info.requestedPath = path;
    // For a path that names the share itself, the share's name serves as the file name.
    const std::string& last = rest.empty() ? share : rest;
    const std::size_t slash = last.rfind('/');
    info.fileName = slash == std::string::npos ? last : last.substr(slash + 1);
    info.owner = fakes::TextOrNull(user);
    return Support().pathResult;
}

int VlbLibOpenPathInfoFile(const PathInfo& info, const sigset_t* waitMask) {
    fakes::FaultPoint("openFile");
    fakes::Record("open.file " + info.realPath + " sigterm " + SigTermMasks(waitMask));
    if (fakes::Platform().sigTermDuring == "openFile") {
        // As ppoll does: the signal arrives while the wait mask is in force.
        sigset_t saved;
        // The mask has to change before the raise. If it lets SIGTERM in, the handler runs before
        // raise returns; if not, the signal stays pending and outlasts the restored mask.
        sigprocmask(SIG_SETMASK, waitMask, &saved);
        std::raise(SIGTERM);
        sigprocmask(SIG_SETMASK, &saved, nullptr);
        // Set after the signal, so a handler can't overwrite the error the caller is about to
        // read.
        Support().lastError = 1010;
        errno = EINTR;
        return -1;
    }
    // The library's error code and errno are configured separately, and the caller gets both with
    // the -1.
    if (Support().openFileError != 0) {
        Support().lastError = Support().openFileError;
        errno = Support().openFileErrno;
        return -1;
    }
    // A real descriptor, so the caller can pass it on or close it like any other. Remembering it
    // lets the other fakes call it "opened-file" until CORXPopenWithInput takes it over.
    Support().openedFile = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return Support().openedFile;
}

int DoKill(int pid) {
    fakes::FaultPoint("kill");
    fakes::Record("kill " + std::to_string(pid));
    // Zero is the failure result, unlike kill(2), and errno has a meaning for the caller in that
    // case.
    if (Support().killResult == 0) {
        errno = Support().killErrno;
    }
    return Support().killResult;
}

// A start time other than the one the fake tells is of a process that took the pid later.
int DoKillStarted(int pid, unsigned long long startTime) {
    fakes::FaultPoint("killStarted");
    // With processStart at 500, a request for start time 400 is logged as "spared" and fails with
    // ESRCH, as if the process had gone. No "kill" event appears, so a test can tell the two
    // outcomes apart.
    if (startTime != Support().processStart) {
        fakes::Record("spared " + std::to_string(pid) + " " + std::to_string(startTime));
        errno = ESRCH;
        return 0;
    }
    fakes::Record("kill " + std::to_string(pid) + " started " + std::to_string(startTime));
    if (Support().killResult == 0) {
        errno = Support().killErrno;
    }
    return Support().killResult;
}

// Returns the same value DoKillStarted compares with, so a start time noted from here matches
// until a test changes processStart to act out a reused pid.
unsigned long long VlbLibProcessStartTime(int pid) {
    fakes::FaultPoint("processStart");
    fakes::Record("process.start " + std::to_string(pid));
    return Support().processStart;
}
