// Strict JSON reading for the shares file and request parameters.
#pragma once

#include <json/value.h>

#include <string>

namespace vlb {

// False with the reason unless the text is one JSON object or array and nothing else; never throws.
bool ParseStrictJson(const std::string& text, Json::Value& root, std::string& reason);

bool IsStringArray(const Json::Value& value);

}  // namespace vlb
