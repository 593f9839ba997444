// What a method of the browse API answers: a code and, on success, its data.
#pragma once

#include <json/value.h>

namespace browse {

constexpr int kErrBadParameter = 101;
constexpr int kErrNoPrivilege = 407;
// "read" of a file larger than kMostReadBytes.
constexpr int kErrFileTooLarge = 1013;

struct Reply {
    int code = 0;
    Json::Value data;
};

inline Reply Failure(int code) { return Reply{code, Json::Value()}; }

}  // namespace browse
