/*
 * Compacts the environment array in place, keeping the order of the entries that stay.
 */
#include "request_header_erasure.h"

#include <cstring>

void EraseRequestHeaders(char** environment) {
    static const char kHeaderPrefix[] = "HTTP_";
    // kept never passes entry, so no unread pointer is overwritten.
    char** kept = environment;
    for (char** entry = environment; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, kHeaderPrefix, sizeof kHeaderPrefix - 1) == 0) {
            std::memset(*entry, 0, std::strlen(*entry));
        } else {
            *kept++ = *entry;
        }
    }
    *kept = nullptr;
}
