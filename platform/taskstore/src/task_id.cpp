/*
 * Makes random task ids and temporary file names, and checks strings against those same two
 * shapes. Both directions share the sizes and the extension below, so changing one also changes
 * which existing names are accepted. A failed random read comes out as an empty string, which
 * callers must test for.
 */
#include "store_internal.h"

#include <vector>

#include "zuvo_posix/random_bytes.h"

namespace KRT::detail {

namespace {

constexpr std::size_t kIdBytes = 16;
constexpr std::size_t kTempSuffixBytes = 8;
constexpr const char* kTempExtension = ".tmp";

bool isLowerHex(const std::string& text, std::size_t from, std::size_t count) {
    if (text.size() < from + count) {
        return false;
    }
    for (std::size_t i = from; i < from + count; ++i) {
        char c = text[i];
        // Upper-case digits are refused, so an id has one spelling only.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Lower-case hex of that many random bytes; empty when the kernel gives none.
std::string randomHex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (!zuvo::posix::RandomBytes(raw.data(), raw.size())) {
        return {};
    }
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes);
    for (unsigned char b : raw) {
        text += digits[b >> 4];
        text += digits[b & 0xf];
    }
    return text;
}

}  // namespace

// 16 bytes give 32 digits; with no slash, dot or NUL possible, a valid id stays one file name
// component.
bool isValidTaskId(const std::string& id) {
    return id.size() == 2 * kIdBytes && isLowerHex(id, 0, id.size());
}

std::string newTaskId() { return randomHex(kIdBytes); }

// "<id>.<16 hex>.tmp": a write in progress, or a stray one left by a crash.
std::string tempFileName(const std::string& id) {
    std::string suffix = randomHex(kTempSuffixBytes);
    // Without this check a failed read would give every writer of an id the same name.
    return suffix.empty() ? std::string() : id + "." + suffix + kTempExtension;
}

bool isTempFileName(const std::string& name) {
    const std::size_t idLength = 2 * kIdBytes;
    const std::size_t suffixLength = 2 * kTempSuffixBytes;
    const std::string extension = kTempExtension;
    // 32 + 1 + 16 + 4 = 53 characters; the length comes first so that the index below stays in
    // range.
    return name.size() == idLength + 1 + suffixLength + extension.size() &&
           isLowerHex(name, 0, idLength) && name[idLength] == '.' &&
           isLowerHex(name, idLength + 1, suffixLength) &&
           name.compare(idLength + 1 + suffixLength, extension.size(), extension) == 0;
}

}  // namespace KRT::detail
