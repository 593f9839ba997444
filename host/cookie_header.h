// Reading one cookie out of the Cookie header a browser sends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The value of the first cookie with this name in "a=1; b=2", without its surrounding quotes.
std::optional<std::string> CookieValue(std::string_view header, std::string_view name);
