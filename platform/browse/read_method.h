// "read": the bytes of one small regular file, such as a checksum list to verify against.
#pragma once

#include "browse_reply.h"
#include "zuvo_webapi.h"

#include <cstddef>

namespace browse {

// The most bytes "read" answers; a larger file is refused whole.
constexpr std::size_t kMostReadBytes = 1 << 20;

// {"path":"/pub/sums.md5","size":N,"content":BASE64}
Reply ReadFile(const ZUVO::APIRequest& request);

}  // namespace browse
