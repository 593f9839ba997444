/*
 * Reads one file whole into memory, up to a fixed bound, and answers it as Base64. The path is
 * resolved and checked before the file is opened. Both the limit and the answered size go by the
 * bytes actually read, not by a stat, so a file that grows meanwhile is still judged correctly.
 */
#include "read_method.h"

#include "answer_path.h"
#include "base64.h"
#include "shared_path.h"
#include "vlb_support.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace browse {

namespace {

// Up to `most` + 1 bytes, so that a file larger than its size said (or one of /proc, which
// says 0) is told from one that fits. False with errno when a read fails.
bool ReadAtMost(int fd, std::size_t most, std::string& bytes) {
    bytes.resize(most + 1);
    std::size_t filled = 0;
    // read may give fewer bytes than asked, so the loop goes on until the end of the file or a
    // full buffer.
    while (filled < bytes.size()) {
        const ssize_t count = read(fd, &bytes[filled], bytes.size() - filled);
        if (count == 0) {
            break;
        }
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        filled += static_cast<std::size_t>(count);
    }
    bytes.resize(filled);
    return true;
}

// Closes the file on every way out of ReadFile. Copying is deleted because two owners would close
// the same number twice; a negative descriptor, from a failed open, is left alone.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

Reply ReadFile(const ZUVO::APIRequest& request) {
    const Json::Value path = request.GetParam("path", Json::Value());
    if (!path.isString()) {
        syslog(LOG_ERR, "%s:%d Bad parameter", __FILE_NAME__, __LINE__);
        return Failure(kErrBadParameter);
    }
    const std::string requested = path.asString();
    PathInfo info;
    Reply refusal;
    if (!ResolveListable(request, requested, info, refusal)) {
        return refusal;
    }
    const Descriptor file(VlbLibOpenPathInfoRegularFile(info));
    if (file.get() < 0) {
        return Refused(VlbLibGetErr(), requested, "Failed to open file");
    }
    std::string bytes;
    if (!ReadAtMost(file.get(), kMostReadBytes, bytes)) {
        return Refused(VlbParseErrnoToError(errno, info.realPath.c_str(), "read"), requested,
                       "Failed to read file");
    }
    // A file of 1048576 bytes passes; one byte more, which ReadAtMost also asks for, marks it as
    // too large.
    if (bytes.size() > kMostReadBytes) {
        return Refused(kErrFileTooLarge, requested, "File too large to read");
    }
    Reply reply;
    PutPath(reply.data, SharePathOf(info));
    reply.data["size"] = static_cast<Json::UInt64>(bytes.size());
    reply.data["content"] = Base64(bytes);
    return reply;
}

}  // namespace browse
