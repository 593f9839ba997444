/*
 * Encodes three bytes at a time as four digits of six bits, filling up a short last group.
 */
#include "base64.h"

#include <cstddef>
#include <cstdint>

namespace browse {

std::string Base64(std::string_view bytes) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    encoded.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t at = 0; at < bytes.size(); at += 3) {
        const std::size_t count = bytes.size() - at < 3 ? bytes.size() - at : 3;
        std::uint32_t group = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            const auto byte = i < count ? static_cast<unsigned char>(bytes[at + i]) : 0u;
            group = group << 8 | byte;
        }
        for (std::size_t i = 0; i < 4; ++i) {
            // A group of count bytes fills count + 1 digits: the single byte 0x4d makes group
            // 0x4d0000, digits 19 and 16, hence "TQ==".
            encoded += i <= count ? kDigits[(group >> (18 - 6 * i)) & 0x3f] : '=';
        }
    }
    return encoded;
}

}  // namespace browse
