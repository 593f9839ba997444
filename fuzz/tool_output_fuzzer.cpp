// Feeds fuzzed tool output to the worker's tail keeper in the pieces that
// fgets would hand it, then takes the digest: the tail is always the end of
// the output, and a digest is only ever 32 hexadecimal digits closing it.
#include "scratch_tree.h"
#include "tool_output.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t kLineBuffer = 1024;
constexpr std::size_t kModuleCapacity = kLineBuffer - 1;

// fgets pieces: up to and including a newline, at most one buffer less its NUL;
// the module appends only up to the first NUL of each.
std::string AppendAsFgetsWould(const std::string& output, Tarnel::ToolOutputTail& tail) {
    std::string seen;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        end = end == std::string::npos ? output.size() : end + 1;
        end = std::min(end, start + kLineBuffer - 1);
        const std::string piece = output.substr(start, end - start);
        const std::size_t kept = std::strlen(piece.c_str());
        tail.Append(piece.data(), kept);
        seen.append(piece, 0, kept);
        start = end;
    }
    return seen;
}

bool EndsWithDigest(std::string text, const std::string& digest) {
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    const std::string ending = "= " + digest;
    return text.size() >= ending.size() &&
           text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // Small capacities reach the trimming with short inputs; the module's is the last.
    const std::size_t capacity = data[0] < 0xf0 ? 1 + data[0] % 80 : kModuleCapacity;
    const std::string output(reinterpret_cast<const char*>(data) + 1, size - 1);

    Tarnel::ToolOutputTail tail(capacity);
    const std::string seen = AppendAsFgetsWould(output, tail);
    const std::string expectedTail =
        seen.size() > capacity ? seen.substr(seen.size() - capacity) : seen;
    if (tail.Text() != expectedTail) {
        fuzz::Fail("the tail is not the end of the output");
    }

    std::string digest = "unchanged";
    if (!Tarnel::ExtractDigest(tail.Text(), digest)) {
        if (digest != "unchanged") {
            fuzz::Fail("a refused output still changed the digest");
        }
        return 0;
    }
    bool hex = digest.size() == 32;
    for (const char c : digest) {
        hex = hex && std::isxdigit(static_cast<unsigned char>(c)) != 0;
    }
    if (!hex || !EndsWithDigest(tail.Text(), digest)) {
        fuzz::Fail("accepted digest \"" + digest + "\" is not 32 hex digits closing the output");
    }
    return 0;
}
