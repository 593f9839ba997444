// The kernel's random bytes.
#pragma once

#include <cstddef>

namespace zuvo::posix {

// Fills all of into; false with errno when the kernel gives none.
bool RandomBytes(void* into, std::size_t size);

}  // namespace zuvo::posix
