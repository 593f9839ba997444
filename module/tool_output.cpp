/*
 * Keeps a bounded tail of the tool's output and takes the digest from its end.
 */
#include "tool_output.h"

#include <algorithm>
#include <cctype>

namespace Tarnel {

namespace {

constexpr std::size_t kDigestLength = 32;

bool IsHexDigest(const std::string& text) {
    return text.size() == kDigestLength &&
           std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace

ToolOutputTail::ToolOutputTail(std::size_t capacity) : capacity_(capacity) {}

void ToolOutputTail::Append(const char* text, std::size_t length) {
    text_.append(text, length);
    // The oldest bytes go first: with capacity 4, "abc" and then "def" leave "cdef".
    if (text_.size() > capacity_) {
        text_.erase(0, text_.size() - capacity_);
    }
}

const std::string& ToolOutputTail::Text() const { return text_; }

bool ExtractDigest(const std::string& output, std::string& digest) {
    std::string line = output;
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    // The last marker counts, because the path printed before it may itself contain "= ".
    const std::size_t marker = line.rfind("= ");
    if (marker == std::string::npos) {
        return false;
    }
    std::string candidate = line.substr(marker + 2);
    if (!IsHexDigest(candidate)) {
        return false;
    }
    // Written only on success, so a caller's digest keeps its value when the output is refused.
    digest = candidate;
    return true;
}

}  // namespace Tarnel
