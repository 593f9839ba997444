/*
 * Copies a value byte by byte, rewriting control bytes as text; bytes from 0x80 up, as in UTF-8,
 * pass unchanged.
 */
#include "zuvo_log_text.h"

#include <cstdio>

namespace zuvo {

std::string LogText(const std::string& value) {
    std::string text;
    text.reserve(value.size());
    for (const char c : value) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            // Room for "#", three octal digits and the terminating null.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "#%03o", byte);
            text += escaped;
        } else {
            text += c;
        }
    }
    return text;
}

}  // namespace zuvo
