// What a method of the MD5 API answers: a code and, on success, its data.
#pragma once

#include <json/value.h>

namespace Tarnel {

struct Reply {
    int code = 0;
    Json::Value data;
};

inline Reply Failure(int code) { return Reply{code, Json::Value()}; }

}  // namespace Tarnel
