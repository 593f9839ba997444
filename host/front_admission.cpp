#include "front_admission.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

constexpr char kTaken = 'T';
constexpr char kAsk = 'A';
constexpr char kAdmitted = 'Y';
constexpr char kRefused = 'N';

// More groups than this (or a longer name or home) reach the child without an identity: the
// module's own switch then takes them all.
constexpr std::size_t kMaxSentGroups = 8192;
// A longer name cannot be a user's; the front refuses it unread.
constexpr std::size_t kMaxUserBytes = 4096;
// Nor a longer home a folder's.
constexpr std::size_t kMaxHomeBytes = 4096;

bool SendMessage(int channel, const std::vector<char>& bytes) {
    ssize_t sent;
    do {
        sent = send(channel, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(bytes.size());
}

ssize_t ReceiveMessage(int channel, std::vector<char>& bytes) {
    ssize_t got;
    do {
        got = recv(channel, bytes.data(), bytes.size(), MSG_TRUNC);
    } while (got < 0 && errno == EINTR);
    return got;
}

// Waits for the next message and tells its length without taking it.
ssize_t NextMessageSize(int channel) {
    ssize_t size;
    do {
        size = recv(channel, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    } while (size < 0 && errno == EINTR);
    return size;
}

template <typename T>
void Put(std::vector<char>& bytes, const T& value) {
    const char* raw = reinterpret_cast<const char*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof value);
}

template <typename T>
bool Take(const std::vector<char>& bytes, std::size_t& at, T& value) {
    if (bytes.size() - at < sizeof value) {
        return false;
    }
    std::memcpy(&value, bytes.data() + at, sizeof value);
    at += sizeof value;
    return true;
}

void PutText(std::vector<char>& bytes, const std::string& text) {
    Put(bytes, text.size());
    bytes.insert(bytes.end(), text.begin(), text.end());
}

bool TakeText(const std::vector<char>& bytes, std::size_t& at, std::string& text,
              std::size_t maxBytes) {
    std::size_t size = 0;
    if (!Take(bytes, at, size) || size > maxBytes || bytes.size() - at < size) {
        return false;
    }
    text.assign(bytes.data() + at, size);
    at += size;
    return true;
}

std::size_t MaxAdmissionBytes() {
    return 2 + 3 * sizeof(std::size_t) + kMaxUserBytes + kMaxHomeBytes + sizeof(uid_t) +
           sizeof(gid_t) + sizeof(zuvo::posix::ResourceLimits) + kMaxSentGroups * sizeof(gid_t);
}

std::optional<LoginIdentity> IdentityOf(const std::vector<char>& bytes, std::size_t at) {
    LoginIdentity identity;
    std::size_t count = 0;
    if (!TakeText(bytes, at, identity.name, kMaxUserBytes) ||
        !TakeText(bytes, at, identity.home, kMaxHomeBytes) || !Take(bytes, at, identity.uid) ||
        !Take(bytes, at, identity.gid) || !Take(bytes, at, identity.limits) ||
        !Take(bytes, at, count) || count > kMaxSentGroups) {
        return std::nullopt;
    }
    identity.groups.resize(count);
    for (gid_t& gid : identity.groups) {
        if (!Take(bytes, at, gid)) {
            return std::nullopt;
        }
    }
    return identity;
}

}  // namespace

bool MakeAdmissionChannel(int& frontEnd, int& childEnd) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        return false;
    }
    // The front never waits for a child.
    if (fcntl(ends[0], F_SETFL, O_NONBLOCK) != 0) {
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    frontEnd = ends[0];
    childEnd = ends[1];
    return true;
}

bool TellConnectionTaken(int channel) { return SendMessage(channel, {kTaken}); }

Admission AskAdmission(int channel, const std::string& user) {
    std::vector<char> bytes{kAsk};
    bytes.insert(bytes.end(), user.begin(), user.end());
    Admission admission;
    if (!SendMessage(channel, bytes)) {
        return admission;
    }
    // Sized to the answer: a buffer for the largest one would give every request a dozen
    // pages to fault in while it waits.
    const ssize_t size = NextMessageSize(channel);
    if (size < 2 || static_cast<std::size_t>(size) > MaxAdmissionBytes()) {
        return admission;
    }
    bytes.assign(static_cast<std::size_t>(size), 0);
    const ssize_t got = ReceiveMessage(channel, bytes);
    if (got != size || bytes[0] != kAdmitted) {
        return admission;
    }
    admission.admitted = true;
    if (bytes[1] != 0) {
        admission.identity = IdentityOf(bytes, 2);
    }
    return admission;
}

ChildMessage ReadChildMessage(int channel) {
    std::vector<char> bytes(1 + kMaxUserBytes);
    const ssize_t got = ReceiveMessage(channel, bytes);
    ChildMessage message;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        message.kind = ChildMessageKind::kNone;
    } else if (got == 1 && bytes[0] == kTaken) {
        message.kind = ChildMessageKind::kTaken;
    } else if (got >= 1 && bytes[0] == kAsk) {
        message.kind = ChildMessageKind::kAdmission;
        // A name too long for the buffer is cut, and cannot be a user's: it is counted as that.
        const std::size_t length = std::min(bytes.size(), static_cast<std::size_t>(got));
        message.user.assign(bytes.data() + 1, length - 1);
    } else if (got > 0) {
        // Only the front's own children write here; anything else ends the channel.
        message.kind = ChildMessageKind::kGone;
    }
    return message;
}

void SendAdmission(int channel, const Admission& admission) {
    std::vector<char> bytes{admission.admitted ? kAdmitted : kRefused};
    const bool sendsIdentity = admission.identity &&
                               admission.identity->groups.size() <= kMaxSentGroups &&
                               admission.identity->name.size() <= kMaxUserBytes &&
                               admission.identity->home.size() <= kMaxHomeBytes;
    bytes.push_back(sendsIdentity ? 1 : 0);
    if (sendsIdentity) {
        const LoginIdentity& identity = *admission.identity;
        PutText(bytes, identity.name);
        PutText(bytes, identity.home);
        Put(bytes, identity.uid);
        Put(bytes, identity.gid);
        Put(bytes, identity.limits);
        Put(bytes, identity.groups.size());
        for (gid_t gid : identity.groups) {
            Put(bytes, gid);
        }
    }
    SendMessage(channel, bytes);
}
