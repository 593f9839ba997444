// Digests to compare the module's with, from /usr/bin/openssl itself and without a shell.
#pragma once

#include <string>

namespace testkit {

// The lower-case hex MD5 of the file; throws when openssl cannot be run or fails on it.
std::string ReferenceMd5(const std::string& realPath);
// The MD5 of these bytes.
std::string Md5OfText(const std::string& content);

}  // namespace testkit
