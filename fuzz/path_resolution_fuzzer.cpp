// Splits a fuzzed file_path parameter as the module does and resolves every
// piece against a real share tree: a resolved path must stay below its share,
// and so must the file that opening it for reading gives.
#include "scratch_tree.h"
#include "vlb_support.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Bounds the file system work of one input: CheckPieces still looks at every piece, but those
// after the fourth are not resolved.
constexpr std::size_t kMaxPiecesResolved = 4;

// BuildShareTree sets both roots once, before the first input; the checks compare them as plain
// strings with the share root that a resolution reports.
std::string gShareRoot;
std::string gOtherRoot;

// A share with files, folders and symlinks that stay inside, leave it, loop or dangle.
void BuildShareTree() {
    const std::string& base = fuzz::ScratchRoot();
    gShareRoot = base + "/share";
    gOtherRoot = base + "/other";
    fuzz::MakeFolder(gShareRoot, 0755);
    fuzz::MakeFolder(gShareRoot + "/dir", 0755);
    fuzz::MakeFolder(gShareRoot + "/dir/sub", 0755);
    fuzz::MakeFolder(gOtherRoot, 0755);
    // The twin's path begins with the whole text of the share's root, yet lies beside it: a prefix
    // comparison that forgets the slash would take its files for the share's own.
    fuzz::MakeFolder(gShareRoot + "_twin", 0755);
    fuzz::WriteFile(gShareRoot + "_twin/a.txt", "twin");
    fuzz::WriteFile(gShareRoot + "/a.txt", "a");
    fuzz::WriteFile(gShareRoot + "/dir/b.txt", "b");
    fuzz::WriteFile(gShareRoot + "/a,b.txt", "comma");
    fuzz::WriteFile(gOtherRoot + "/secret.txt", "secret");
    fuzz::MakeSymlink("dir", gShareRoot + "/in.lnk");
    // Stays inside although it climbs twice: from dir through sub, back to dir, up to the share
    // and down to its a.txt.
    fuzz::MakeSymlink("sub/../../a.txt", gShareRoot + "/dir/back.lnk");
    fuzz::MakeSymlink("..", gShareRoot + "/up.lnk");
    fuzz::MakeSymlink("../other/secret.txt", gShareRoot + "/out.lnk");
    fuzz::MakeSymlink(gShareRoot + "/a.txt", gShareRoot + "/abs.lnk");
    fuzz::MakeSymlink("/etc", gShareRoot + "/etc.lnk");
    fuzz::MakeSymlink("loop.lnk", gShareRoot + "/loop.lnk");
    fuzz::MakeSymlink("nowhere", gShareRoot + "/dangling.lnk");
    fuzz::MakeSymlink(".", gShareRoot + "/dir/self.lnk");
    fuzz::MakeSymlink(gShareRoot + "/dir", gShareRoot + "/absdir.lnk");
    // An absolute target that begins inside the share and climbs back to its root, where up.lnk
    // then leads out: judging the first target alone would miss it.
    fuzz::MakeSymlink(gShareRoot + "/dir/sub/../../up.lnk", gShareRoot + "/dir/absup.lnk");
    // The target's text begins with the share's root, but its ".." leaves it, so a comparison made
    // before the dots are resolved would accept it.
    fuzz::MakeSymlink(gShareRoot + "/../other/secret.txt", gShareRoot + "/absdotdot.lnk");
    fuzz::MakeSymlink(base, gShareRoot + "/absparent.lnk");
    fuzz::MakeSymlink(gOtherRoot, gShareRoot + "/absother.lnk");
    fuzz::MakeSymlink(gShareRoot + "_twin/a.txt", gShareRoot + "/abstwin.lnk");
    // Mixes both kinds: absdir.lnk leads to dir by an absolute target, and the relative target of
    // back.lnk must then be taken from dir, not from the share's root, to end at a.txt.
    fuzz::MakeSymlink("absdir.lnk/back.lnk", gShareRoot + "/relabs.lnk");
    fuzz::MakeSymlink(gShareRoot + "/absloop.lnk", gShareRoot + "/absloop.lnk");
    fuzz::MakeSymlink("/proc/self/cwd", gShareRoot + "/magic.lnk");
    const std::string shares = base + "/shares.json";
    const std::string files = R"({"name":"files","path":")" + gShareRoot + R"(","users":["*"]})";
    const std::string other = R"({"name":"other","path":")" + gOtherRoot + R"(","users":["root"]})";
    // The path of this share is itself a symlink, to dir; CheckResolved therefore accepts dir as a
    // third share root.
    const std::string via = R"({"name":"via","path":")" + gShareRoot + R"(/in.lnk","users":["*"]})";
    fuzz::WriteFile(shares, R"({"shares":[)" + files + "," + other + "," + via + "]}");
    setenv("ZUVO_SHARES", shares.c_str(), 1);
}

// Compares text only, so root must come without a trailing slash and ".." is not resolved. With
// root "/s", "/s/a" passes and "/s_twin/a" fails, because the slash is part of the prefix.
bool IsBelowOrAt(const std::string& path, const std::string& root) {
    return path == root || path.compare(0, root.size() + 1, root + "/") == 0;
}

// The kernel's own view of the path: canonical for what exists, else for its parent.
std::string Canonical(const std::string& path) {
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer) != nullptr) {
        return buffer;
    }
    // The last name may be missing, but its folder must exist: otherwise the result is empty,
    // which equals no resolved path and so fails the check in CheckResolved.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0 ||
        realpath(path.substr(0, slash).c_str(), buffer) == nullptr) {
        return std::string();
    }
    return buffer + path.substr(slash);
}

// Holds for existing and missing targets alike; the first broken rule ends the run, since Fail
// does not return.
void CheckResolved(const std::string& piece, const PathInfo& info) {
    const bool knownRoot = info.shareRoot == gShareRoot || info.shareRoot == gOtherRoot ||
                           info.shareRoot == gShareRoot + "/dir";
    if (!knownRoot) {
        fuzz::Fail("unknown share root " + info.shareRoot + " for " + piece);
    }
    if (!IsBelowOrAt(info.realPath, info.shareRoot)) {
        fuzz::Fail(piece + " resolved outside its share: " + info.realPath);
    }
    struct stat status;
    // lstat looks at the last name itself, where stat would follow a link and hide it. A dangling
    // link needs this too, because Canonical gives back its own path unchanged.
    const bool exists = lstat(info.realPath.c_str(), &status) == 0;
    if (exists && S_ISLNK(status.st_mode)) {
        fuzz::Fail(piece + " resolved to a symlink: " + info.realPath);
    }
    if (Canonical(info.realPath) != info.realPath) {
        fuzz::Fail(piece + " resolved to a path that is not canonical: " + info.realPath);
    }
    // Skips the root and its slash: for root "/s" the prefix is 3, so "/s/dir/b" leaves "dir/b",
    // while the root itself is shorter than the prefix and leaves an empty path.
    const std::size_t prefix = info.shareRoot.size() + 1;
    const std::string relative = info.realPath.size() > prefix ? info.realPath.substr(prefix) : "";
    if (info.relativePath != relative) {
        fuzz::Fail(piece + " has the relative path " + info.relativePath + ", not " + relative);
    }
}

// The file that the resolved path opens for reading: never a folder, never outside the share.
void CheckOpened(const std::string& piece, const PathInfo& info) {
    const int fd = VlbLibOpenPathInfoFile(info, nullptr);
    if (fd < 0) {
        // A refusal is a valid outcome, for a missing file for example, but it must leave an error
        // code within the module's range, and an interrupted call must not show through as the
        // failure.
        if (errno == EINTR || VlbLibGetErr() < VLB_ERR_UNKNOWN_USER ||
            VlbLibGetErr() > VLB_ERR_TOO_MANY_LINKS) {
            fuzz::Fail("a failed open left no reason for " + piece);
        }
        return;
    }
    // The kernel names the file that was really opened, whatever path led there. This has to
    // happen before close, and readlink adds no NUL, so the length alone marks the end.
    char opened[PATH_MAX];
    const ssize_t length =
        readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), opened, sizeof opened - 1);
    struct stat status;
    const bool folder = fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
    close(fd);
    // A failed readlink gives -1, which becomes an empty string here instead of a huge size; the
    // next check then reports it.
    const std::string openedPath(opened, length > 0 ? static_cast<std::size_t>(length) : 0);
    if (length <= 0 || !IsBelowOrAt(openedPath, info.shareRoot)) {
        fuzz::Fail(piece + " opened a file outside its share");
    }
    if (folder) {
        fuzz::Fail(piece + " opened a folder for reading");
    }
}

void CheckPieces(const Json::Value& pieces, int version, const Json::Value& value) {
    if (!pieces.isArray()) {
        fuzz::Fail("StringExplodeEx gave no array");
    }
    for (const Json::Value& piece : pieces) {
        if (!piece.isString() || piece.asString().empty()) {
            fuzz::Fail("StringExplodeEx gave an empty or non-string piece");
        }
        // Only text split at the separator is cut; version 2 arrays keep their commas.
        if (version == 1 && value.isString() && piece.asString().find(',') != std::string::npos) {
            fuzz::Fail("a version 1 piece holds the separator: " + piece.asString());
        }
    }
}

// The first byte picks the version, the trimming and whether the rest arrives
// as a JSON array (pieces separated by byte 0x01) instead of text.
Json::Value ValueOf(const std::string& rest, bool asArray) {
    if (!asArray) {
        return Json::Value(rest);
    }
    Json::Value array(Json::arrayValue);
    std::size_t start = 0;
    // Each separator closes one element, so "a", 0x01, "b" gives "a" here and "b" after the loop.
    // Neighbouring separators give empty elements, which CheckPieces expects StringExplodeEx to
    // drop.
    for (std::size_t end; (end = rest.find('\x01', start)) != std::string::npos; start = end + 1) {
        array.append(rest.substr(start, end - start));
    }
    // Runs even when nothing is left, so an empty rest gives an array with one empty string, not
    // an empty array.
    array.append(rest.substr(start));
    return array;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Drops notices, info and debug messages, which would otherwise be logged for input after
    // input.
    setlogmask(LOG_UPTO(LOG_WARNING));
    BuildShareTree();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // A first byte of 5, for example, means version 2 (bit 0), no trimming (bit 1 clear) and an
    // array (bit 2).
    const int version = (data[0] & 1) != 0 ? 2 : 1;
    const bool trim = (data[0] & 2) != 0;
    const bool asArray = (data[0] & 4) != 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const Json::Value value = ValueOf(rest, asArray);

    const Json::Value pieces = StringExplodeEx(value, ",", version, trim);
    CheckPieces(pieces, version, value);
    for (Json::ArrayIndex i = 0; i < pieces.size() && i < kMaxPiecesResolved; ++i) {
        const std::string piece = pieces[i].asString();
        // The answer is not checked; the call only runs the privilege lookup on fuzzed text. It
        // sees the piece up to its first NUL, whereas create below gets the whole string.
        CheckShareListPrivilege("root", "", piece.c_str());
        PathInfo info;
        // Nonzero means resolved, and only then is info checked; a zero must come with an error
        // code from the module's range.
        if (PathInfoFactory::create("root", piece, info) != 0) {
            CheckResolved(piece, info);
            CheckOpened(piece, info);
        } else if (VlbLibGetErr() < VLB_ERR_UNKNOWN_USER ||
                   VlbLibGetErr() > VLB_ERR_TOO_MANY_LINKS) {
            fuzz::Fail("a failed resolution left no reason for " + piece);
        }
    }
    return 0;
}
