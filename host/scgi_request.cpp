/*
 * Reads and checks the header netstring that opens an SCGI request. ReadScgiHead parses what it
 * holds, reads at most the bytes the parser still asks for, and parses again until the head is
 * complete, malformed or cut off. ParseScgiHead keeps nothing between calls and starts over on the
 * whole prefix each time; SplitHeaders runs only once the closing comma is in place.
 */
#include "scgi_request.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Enough digits for any length up to the limit, and one more to tell that it is over it.
constexpr std::size_t kMaxLengthDigits = 6;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), IsDigit);
}

// The block is "NAME\0VALUE\0" repeated; CONTENT_LENGTH comes first.
bool SplitHeaders(std::string_view block, CgiVariables& headers, std::string& error) {
    // Still true after the loop when the block was empty.
    bool first = true;
    while (!block.empty()) {
        const std::size_t nameEnd = block.find('\0');
        const std::size_t valueEnd =
            nameEnd == std::string_view::npos ? nameEnd : block.find('\0', nameEnd + 1);
        if (valueEnd == std::string_view::npos) {
            error = "an SCGI header without a NUL-terminated value";
            return false;
        }
        std::string name(block.substr(0, nameEnd));
        std::string value(block.substr(nameEnd + 1, valueEnd - nameEnd - 1));
        block.remove_prefix(valueEnd + 1);
        if (name.empty()) {
            error = "an empty SCGI header name";
            return false;
        }
        if (first && name != "CONTENT_LENGTH") {
            error = "the first SCGI header is not CONTENT_LENGTH";
            return false;
        }
        first = false;
        // Copied before the name is moved away below, and cut short for the error text.
        const std::string shown = name.substr(0, 64);
        if (!headers.emplace(std::move(name), std::move(value)).second) {
            error = "the SCGI header \"" + shown + "\" given twice";
            return false;
        }
    }
    if (first) {
        error = "no SCGI headers";
        return false;
    }
    if (!AllDigits(CgiVariable(headers, "CONTENT_LENGTH"))) {
        error = "the SCGI CONTENT_LENGTH is not a decimal number";
        return false;
    }
    if (CgiVariable(headers, "SCGI") != "1") {
        error = "no SCGI header of value 1";
        return false;
    }
    return true;
}

}  // namespace

ScgiHeadStatus ParseScgiHead(std::string_view bytes, ScgiHead& head, std::string& error) {
    head = ScgiHead();
    std::size_t digits = 0;
    while (digits < bytes.size() && digits <= kMaxLengthDigits && IsDigit(bytes[digits])) {
        ++digits;
    }
    // No colon yet, so just one more byte is asked for: after "70" the size is 3. Asking for more
    // could reach into the body.
    if (digits == bytes.size() && digits <= kMaxLengthDigits) {
        head.size = bytes.size() + 1;
        return ScgiHeadStatus::kIncomplete;
    }
    // A lone "0" passes here, and its empty block is refused later; "070:" is refused at once.
    if (digits == 0 || digits > kMaxLengthDigits || bytes[digits] != ':' ||
        (bytes[0] == '0' && digits > 1)) {
        error = "the SCGI request does not start with a netstring length";
        return ScgiHeadStatus::kMalformed;
    }
    // At most six digits get here, so stoul can neither throw nor overflow.
    const std::size_t length = std::stoul(std::string(bytes.substr(0, digits)));
    if (length > kMaxScgiHeadBytes) {
        error = "the SCGI headers are longer than " + std::to_string(kMaxScgiHeadBytes) + " bytes";
        return ScgiHeadStatus::kMalformed;
    }
    // Digits, colon, block and comma: "70:" makes 2 + 1 + 70 + 1 = 74.
    const std::size_t total = digits + 1 + length + 1;
    if (bytes.size() < total) {
        head.size = total;
        return ScgiHeadStatus::kIncomplete;
    }
    if (bytes[total - 1] != ',') {
        error = "the SCGI headers' netstring does not end with \",\"";
        return ScgiHeadStatus::kMalformed;
    }
    if (!SplitHeaders(bytes.substr(digits + 1, length), head.headers, error)) {
        // The caller must not see the headers split before the bad one.
        head.headers.clear();
        return ScgiHeadStatus::kMalformed;
    }
    head.size = total;
    return ScgiHeadStatus::kComplete;
}

ScgiHeadStatus ReadScgiHead(int fd, ScgiHead& head, std::string& error) {
    std::string bytes;
    for (;;) {
        // The first pass parses an empty string and asks for one byte. A head starting "70:" is
        // thus read one byte at a time up to the colon, then the other 71 together.
        const ScgiHeadStatus status = ParseScgiHead(bytes, head, error);
        if (status != ScgiHeadStatus::kIncomplete) {
            return status;
        }
        const std::size_t had = bytes.size();
        bytes.resize(head.size);
        const ssize_t got = read(fd, bytes.data() + had, head.size - had);
        if (got < 0 && errno == EINTR) {
            // Drops the bytes added for the read, which would otherwise be parsed as input.
            bytes.resize(had);
            continue;
        }
        if (got <= 0) {
            error = "the connection ended inside the SCGI headers";
            return ScgiHeadStatus::kIncomplete;
        }
        // A short read keeps only what came; the next parse works out the rest.
        bytes.resize(had + static_cast<std::size_t>(got));
    }
}
