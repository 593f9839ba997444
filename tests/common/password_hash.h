// Users-file hashes from /usr/bin/openssl itself, the password kept off its command line and
// out of a shell.
#pragma once

#include <string>

namespace testkit {

// "openssl passwd KIND" of the password, e.g. kind "-6" or "-apr1"; throws when openssl fails.
std::string PasswordHash(const std::string& kind, const std::string& password);

}  // namespace testkit
