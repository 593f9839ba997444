// A whole-number setting of the environment, read the same way by every part.
#pragma once

namespace zuvo::posix {

// The decimal value of the environment variable name when it lies from min to max; anything
// else (unset, empty, a sign, another character, out of range) counts as unset: fallback.
int NumberSetting(const char* name, int min, int max, int fallback);

}  // namespace zuvo::posix
