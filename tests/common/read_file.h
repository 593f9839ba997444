// The whole content of a file.
#pragma once

#include <string>

namespace testkit {

// Empty when the file cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace testkit
