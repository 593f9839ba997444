/*
 * Splits form text into fields and decodes each name and value on its own. Splitting comes before
 * decoding, so an encoded "%26" or "%3D" ends up as data and never as a separator. DecodeForm
 * passes each part through DecodePart, which adds the NUL check and the error text to
 * PercentDecode.
 */
#include "percent_decoding.h"

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A piece of the request for a log line: quoted, and short however long the piece.
std::string Quoted(std::string_view piece) {
    constexpr std::size_t kShown = 64;
    return "\"" + std::string(piece.substr(0, kShown)) + (piece.size() > kShown ? "...\"" : "\"");
}

bool DecodePart(std::string_view encoded, std::string& decoded, std::string& error) {
    std::optional<std::string> text = PercentDecode(encoded);
    if (!text) {
        error = "malformed percent-encoding in " + Quoted(encoded);
        return false;
    }
    // Checked after decoding, so that "%00" is caught as well as a raw NUL.
    if (text->find('\0') != std::string::npos) {
        error = "a NUL byte in " + Quoted(encoded);
        return false;
    }
    decoded = std::move(*text);
    return true;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            decoded.push_back(' ');
        } else if (text[i] != '%') {
            decoded.push_back(text[i]);
        } else {
            // A "%" too near the end counts as a bad digit, so "%4" is refused without reading
            // past the text.
            const int high = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            // "%2F" gives 2 * 16 + 15 = 47, the byte "/".
            decoded.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        }
    }
    return decoded;
}

bool DecodeForm(std::string_view text, std::vector<FormField>& fields, std::string& error) {
    // Collected apart, so that a bad later piece leaves fields untouched.
    std::vector<FormField> decoded;
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        const std::string_view piece = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (piece.empty()) {
            continue;
        }
        // Only the first "=" splits: "a=b=c" is the name "a" with the value "b=c".
        const std::size_t eq = piece.find('=');
        FormField field;
        if (!DecodePart(piece.substr(0, eq), field.first, error) ||
            (eq != std::string_view::npos &&
             !DecodePart(piece.substr(eq + 1), field.second, error))) {
            return false;
        }
        if (field.first.empty()) {
            error = "a parameter without a name: " + Quoted(piece);
            return false;
        }
        decoded.push_back(std::move(field));
    }
    fields.insert(fields.end(), decoded.begin(), decoded.end());
    return true;
}
