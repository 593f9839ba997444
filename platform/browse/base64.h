// Bytes as standard base64 (RFC 4648, with padding), for JSON values that must carry them
// exactly.
#pragma once

#include <string>
#include <string_view>

namespace browse {

std::string Base64(std::string_view bytes);

}  // namespace browse
