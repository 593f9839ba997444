// A small tmpfs on a fresh folder under /tmp for as long as the object lives,
// so that tests can fill it up or make it read-only (needs root).
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace testkit {

class TmpfsMount {
public:
    // options as for mount -o, e.g. "size=256k,nr_inodes=64,mode=1777".
    explicit TmpfsMount(const std::string& options) {
        char pattern[] = "/tmp/zuvo-tmpfs-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            error_ = std::string("mkdtemp: ") + std::strerror(errno);
            return;
        }
        path_ = pattern;
        if (mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            error_ = std::string("mount -t tmpfs: ") + std::strerror(errno);
            rmdir(path_.c_str());
            path_.clear();
        }
    }
    ~TmpfsMount() {
        if (!path_.empty()) {
            umount2(path_.c_str(), MNT_DETACH);
            rmdir(path_.c_str());
        }
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    // Empty when the mount failed; error() then says why.
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }

    bool setReadOnly(bool readOnly) {
        const unsigned long flags = MS_REMOUNT | (readOnly ? MS_RDONLY : 0);
        return mount(nullptr, path_.c_str(), nullptr, flags, nullptr) == 0;
    }

    // Takes every free block but `leave` with one file, so that writes needing more fail.
    bool fillBlocks(unsigned long leave = 0) {
        const std::string filler = path_ + "/.filler-blocks";
        const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) {
            return false;
        }
        const std::vector<char> page(4096, 'f');
        while (write(fd, page.data(), page.size()) > 0) {
        }
        bool full = errno == ENOSPC;
        const off_t size = lseek(fd, 0, SEEK_END);
        const off_t freed = static_cast<off_t>(leave * page.size());
        full = full && size >= freed && ftruncate(fd, size - freed) == 0;
        close(fd);
        return full && freeBlocks() == leave;
    }

    // Takes every free inode with empty files, so that no file can be made.
    bool fillInodes() {
        for (int i = 0;; ++i) {
            const std::string name = path_ + "/.filler-inode-" + std::to_string(i);
            const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) {
                return errno == ENOSPC;
            }
            close(fd);
        }
    }

    // Removes what fillBlocks and fillInodes made.
    void unfill() {
        unlink((path_ + "/.filler-blocks").c_str());
        for (int i = 0; unlink((path_ + "/.filler-inode-" + std::to_string(i)).c_str()) == 0; ++i) {
        }
    }

    unsigned long freeBlocks() const {
        struct statvfs info {};
        return statvfs(path_.c_str(), &info) == 0 ? info.f_bavail : 0;
    }

private:
    std::string path_;
    std::string error_;
};

}  // namespace testkit

// The suites name it unqualified.
using testkit::TmpfsMount;
