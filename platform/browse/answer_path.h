// A path in an answer: as text, valid UTF-8, and for a path that is not UTF-8 also its
// bytes, which alone name the file again.
#pragma once

#include <json/value.h>

#include <string>

namespace browse {

// data["path"] with each byte that is not UTF-8 as U+FFFD, and data["path_bytes"] (base64)
// when there was such a byte.
void PutPath(Json::Value& data, const std::string& path);

}  // namespace browse
