// The parameters of "folder": the path, and the window of entries to answer.
#pragma once

#include "zuvo_webapi.h"

#include <cstdint>
#include <string>

namespace browse {

constexpr std::uint64_t kDefaultLimit = 1000;
constexpr std::uint64_t kMostLimit = 5000;

struct FolderQuery {
    std::string path;
    std::uint64_t offset = 0;
    std::uint64_t limit = kDefaultLimit;
};

// False for a missing or non-string `path`, an `offset` that is not a whole number
// of 0 or more, or a `limit` that is not one from 1 to kMostLimit. A number is taken
// as a JSON integer or as text of decimal digits, as the host passes every value.
bool ParseFolderQuery(const ZUVO::APIRequest& request, FolderQuery& query);

}  // namespace browse
