#include "store_internal.h"

#include <fcntl.h>
#include <json/reader.h>
#include <json/writer.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "zuvo_posix/full_io.h"
#include "zuvo_posix/process_start.h"

namespace KRT::detail {

namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;

// Made once per thread: making a reader costs about as much as parsing a record.
// A parse starts afresh, whatever an earlier one (even one that threw) left behind.
Json::CharReader& strictReader() {
    thread_local std::unique_ptr<Json::CharReader> reader = [] {
        Json::CharReaderBuilder builder;
        Json::CharReaderBuilder::strictMode(&builder.settings_);
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
    }();
    return *reader;
}

std::optional<Record> parseRecord(const std::string& text) {
    Json::CharReader& reader = strictReader();
    Json::Value root;
    try {
        if (!reader.parse(text.data(), text.data() + text.size(), &root, nullptr)) {
            return std::nullopt;
        }
    } catch (const std::exception&) {
        // jsoncpp throws rather than fails on nesting deeper than its limit.
        return std::nullopt;
    }
    if (!root.isObject()) {
        return std::nullopt;
    }
    const Json::Value& properties = root["properties"];
    const Json::Value& finished = root["finished"];
    const Json::Value& created = root["created"];
    const Json::Value& finishedAt = root["finishedAt"];
    if (!properties.isObject() || !finished.isBool() || !created.isInt64() ||
        (finished.asBool() && !finishedAt.isInt64())) {
        return std::nullopt;
    }
    Record record;
    record.properties = properties;
    record.finished = finished.asBool();
    record.created = created.asInt64();
    record.finishedAt = record.finished ? finishedAt.asInt64() : 0;
    // Older records lack these; they then order by whole seconds and count as unread.
    const Json::Value& nanos = root["finishedNanos"];
    if (record.finished && nanos.isInt64() && nanos.asInt64() >= 0 &&
        nanos.asInt64() < kNanosPerSecond) {
        record.finishedNanos = nanos.asInt64();
    }
    record.resultRead = root["resultRead"].isBool() && root["resultRead"].asBool();
    const Json::Value& creator = root["creator"];
    if (creator.isObject() && creator["pid"].isInt() && creator["pid"].asInt() > 0 &&
        creator["start"].isUInt64()) {
        record.creatorPid = static_cast<pid_t>(creator["pid"].asInt());
        record.creatorStart = creator["start"].asUInt64();
    }
    return record;
}

std::string serializeRecord(const Record& record) {
    Json::Value root(Json::objectValue);
    root["properties"] = record.properties;
    root["finished"] = record.finished;
    root["created"] = Json::Int64(record.created);
    if (record.finished) {
        root["finishedAt"] = Json::Int64(record.finishedAt);
        root["finishedNanos"] = Json::Int64(record.finishedNanos);
    }
    if (record.resultRead) {
        root["resultRead"] = true;
    }
    if (record.creatorPid > 0) {
        root["creator"]["pid"] = static_cast<int>(record.creatorPid);
        root["creator"]["start"] = Json::UInt64(record.creatorStart);
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    // Bytes as they are: escaping would merge a byte that is not UTF-8 with the ones after it.
    builder["emitUTF8"] = true;
    return Json::writeString(builder, root);
}

// Puts the temporary file in place of the record in one atomic step. An
// exchange, where the record exists, because ext4 flushes a file renamed over
// another to the disk within the rename (about 0.15 ms); the old copy, left
// under the temporary name, is then unlinked while still only in memory.
bool replaceWith(int dirFd, const std::string& tempName, const std::string& recordName) {
    if (renameat2(dirFd, tempName.c_str(), dirFd, recordName.c_str(), RENAME_EXCHANGE) == 0) {
        removeName(dirFd, tempName);
        return true;
    }
    // ENOENT: no record yet; EINVAL: a file system without exchange.
    if (errno != ENOENT && errno != EINVAL) {
        return false;
    }
    return renameat(dirFd, tempName.c_str(), dirFd, recordName.c_str()) == 0;
}

}  // namespace

void noteCreator(Record& record) {
    std::uint64_t start = 0;
    const pid_t self = getpid();
    if (zuvo::posix::LookUpProcess(self, start) == zuvo::posix::ProcessLook::Running) {
        record.creatorPid = self;
        record.creatorStart = start;
    }
}

bool creatorHasEnded(const Record& record) {
    if (record.creatorPid <= 0) {
        return false;
    }
    std::uint64_t start = 0;
    switch (zuvo::posix::LookUpProcess(record.creatorPid, start)) {
        case zuvo::posix::ProcessLook::Running:
            return start != record.creatorStart;
        case zuvo::posix::ProcessLook::Gone:
            return true;
        case zuvo::posix::ProcessLook::Unknown:
            return false;
    }
    return false;
}

std::string recordFileName(const std::string& id) { return id + ".json"; }

std::optional<Record> readRecord(int dirFd, const std::string& id) {
    // Non-blocking so that a planted FIFO cannot stall the reader.
    UniqueFd fd(
        openat(dirFd, recordFileName(id).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    std::string text;
    return zuvo::posix::ReadAll(fd.get(), text) ? parseRecord(text) : std::nullopt;
}

bool adoptNewFile(int fd, const UserFolder& folder) {
    if (fchmod(fd, 0600) != 0) {
        return false;
    }
    return geteuid() == folder.uid || fchown(fd, folder.uid, folder.gid) == 0;
}

bool writeRecord(const UserFolder& folder, const std::string& id, const Record& record) {
    std::string tempName = tempFileName(id);
    if (tempName.empty()) {
        return false;
    }
    int dirFd = folder.fd.get();
    UniqueFd fd(openat(dirFd, tempName.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        return false;
    }
    const std::string text = serializeRecord(record);
    bool written =
        adoptNewFile(fd.get(), folder) && zuvo::posix::WriteAll(fd.get(), text.data(), text.size());
    written = ::close(fd.release()) == 0 && written;
    if (written && replaceWith(dirFd, tempName, recordFileName(id))) {
        return true;
    }
    removeName(dirFd, tempName);
    return false;
}

bool removeRecordFiles(int dirFd, const std::string& id, bool finished) {
    // A sweep that counted the folder between the unlink and the count's update would have
    // left the record out, and the update would take it off a second time.
    const UniqueFd count = finished ? lockFinishedCount(dirFd) : UniqueFd();
    bool removed = removeName(dirFd, recordFileName(id));
    removeName(dirFd, lockFileName(id));
    if (removed && finished) {
        countFinishedRemoved(count);
    }
    return removed;
}

}  // namespace KRT::detail
