// What the MD5 worker keeps of the tool's output, and the digest in it.
#pragma once

#include <cstddef>
#include <string>

namespace Tarnel {

// Keeps the last `capacity` bytes of everything appended: the digest closes
// the output, however long the path printed before it.
class ToolOutputTail {
public:
    explicit ToolOutputTail(std::size_t capacity);

    void Append(const char* text, std::size_t length);
    const std::string& Text() const;

private:
    std::size_t capacity_;
    std::string text_;
};

// The digest of "MD5(path)= digest\n": the text after the last "= ", final
// newline removed, accepted only as 32 hexadecimal digits.
bool ExtractDigest(const std::string& output, std::string& digest);

}  // namespace Tarnel
