/*
 * Reads an environment variable as a plain decimal within min and max; unset, empty, signed or
 * otherwise unfit text gives the fallback.
 */
#include "zuvo_posix/number_setting.h"

#include <cstdlib>

namespace zuvo::posix {

int NumberSetting(const char* name, int min, int max, int fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    long value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        // Checking before each digit stops long input early: with max 100, "99999" ends at 999.
        if (*c < '0' || *c > '9' || value > max) {
            return fallback;
        }
        value = value * 10 + (*c - '0');
    }
    return value >= min && value <= max ? static_cast<int>(value) : fallback;
}

}  // namespace zuvo::posix
