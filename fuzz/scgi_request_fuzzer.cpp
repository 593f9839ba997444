// Feeds fuzzed bytes from a web server to the SCGI front's head parser: a complete head is
// whole in its own bytes, parses again the same once written back, and carries a decimal
// CONTENT_LENGTH and SCGI 1; a part of it is never taken for a head, and the reader's next
// step always asks for more bytes than it has.
#include "scgi_request.h"
#include "scratch_tree.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

// The head written back: CONTENT_LENGTH first, as the parser demands, then the others.
std::string Written(const CgiVariables& headers) {
    std::string block =
        "CONTENT_LENGTH" + std::string(1, '\0') + headers.at("CONTENT_LENGTH") + '\0';
    for (const auto& [name, value] : headers) {
        if (name != "CONTENT_LENGTH") {
            block += name + '\0' + value + '\0';
        }
    }
    return std::to_string(block.size()) + ":" + block + ",";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ScgiHead head;
    std::string error;
    const ScgiHeadStatus status = ParseScgiHead(bytes, head, error);
    if (status == ScgiHeadStatus::kIncomplete) {
        if (head.size <= size) {
            fuzz::Fail("an incomplete head asks for no more bytes");
        }
        return 0;
    }
    if (status == ScgiHeadStatus::kMalformed) {
        if (error.empty() || !head.headers.empty()) {
            fuzz::Fail("a malformed head without a reason, or with headers");
        }
        return 0;
    }
    if (head.size > size || head.headers.count("CONTENT_LENGTH") == 0 ||
        CgiVariable(head.headers, "SCGI") != "1") {
        fuzz::Fail("a complete head beyond its bytes or without CONTENT_LENGTH and SCGI 1");
    }
    for (const auto& [name, value] : head.headers) {
        if (name.empty() || name.find('\0') != std::string::npos ||
            value.find('\0') != std::string::npos) {
            fuzz::Fail("a header name or value that is empty or holds a NUL");
        }
    }
    // Cut anywhere inside, the head is still being read; the body after it changes nothing.
    ScgiHead part;
    const std::size_t cut = head.size * (size % 7) / 7;
    if (ParseScgiHead(bytes.substr(0, cut), part, error) != ScgiHeadStatus::kIncomplete ||
        part.size > head.size) {
        fuzz::Fail("a part of a head was not taken as incomplete, or asked beyond the head");
    }
    ScgiHead alone, again;
    if (ParseScgiHead(bytes.substr(0, head.size), alone, error) != ScgiHeadStatus::kComplete ||
        alone.headers != head.headers) {
        fuzz::Fail("the head parses differently without the bytes after it");
    }
    const std::string written = Written(head.headers);
    if (ParseScgiHead(written, again, error) != ScgiHeadStatus::kComplete ||
        again.headers != head.headers || again.size != written.size()) {
        fuzz::Fail("the head written back parses differently");
    }
    return 0;
}
