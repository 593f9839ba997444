// Strict decoding of application/x-www-form-urlencoded text, as query strings and form bodies
// carry it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using FormField = std::pair<std::string, std::string>;

// "+" is a blank and "%XX" the byte XX; nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> PercentDecode(std::string_view text);

// Appends the NAME=VALUE pieces between "&" in order. Empty pieces are skipped and a piece
// without "=" has an empty value. False with the reason in error, and nothing appended, when a
// piece is badly encoded, has an empty name or decodes to a NUL byte.
bool DecodeForm(std::string_view text, std::vector<FormField>& fields, std::string& error);
