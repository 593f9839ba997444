/*
 * Builds the folder tree that a fuzz target works on and ends the process at the first failed
 * step. The helpers report through Check to Fail, which aborts, so callers need no error handling.
 * An abort skips the exit handlers and leaves the folder behind.
 */
#include "scratch_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fuzz {

namespace {

void RemoveScratch() {
    // Taking an error code keeps remove_all from throwing inside an exit handler.
    std::error_code ignored;
    std::filesystem::remove_all(ScratchRoot(), ignored);
}

void Check(bool ok, const std::string& what) {
    if (!ok) {
        Fail("setting up the scratch tree: " + what);
    }
}

}  // namespace

const std::string& ScratchRoot() {
    static const std::string root = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zuvo-fuzz-XXXXXX";
        // mkdtemp writes the final name into pattern itself.
        Check(mkdtemp(pattern.data()) != nullptr, "mkdtemp " + pattern);
        Check(chmod(pattern.c_str(), 0755) == 0, "chmod " + pattern);
        return pattern;
    }();
    // Registered after root is built, so the handler runs before root is destroyed and can still
    // read it.
    static const bool registered = std::atexit(RemoveScratch) == 0;
    (void)registered;
    return root;
}

void MakeFolder(const std::string& path, unsigned int mode) {
    // The umask trims mkdir's mode but not chmod's.
    Check(mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), mode) == 0, "mkdir " + path);
}

void WriteFile(const std::string& path, const std::string& content) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Check(fd >= 0, "open " + path);
    const bool written =
        write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    // Closes first, so a short write leaks no descriptor.
    Check(close(fd) == 0 && written, "write " + path);
}

void MakeSymlink(const std::string& target, const std::string& path) {
    Check(symlink(target.c_str(), path.c_str()) == 0, "symlink " + path);
}

void Fail(const std::string& what) {
    std::fprintf(stderr, "broken invariant: %s\n", what.c_str());
    std::abort();
}

}  // namespace fuzz
