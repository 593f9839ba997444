// The single line the host prints for a request.
#pragma once

#include <json/value.h>

#include <string>

// {"success":true,"data":DATA} — built by hand because jsoncpp sorts object keys.
std::string SuccessEnvelope(const Json::Value& data);

// {"success":false,"error":{"code":CODE}}
std::string ErrorEnvelope(int code);
