#include "envelope.h"

#include <json/writer.h>

std::string SuccessEnvelope(const Json::Value& data) {
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    return "{\"success\":true,\"data\":" + Json::writeString(compact, data) + "}";
}

std::string ErrorEnvelope(int code) {
    return "{\"success\":false,\"error\":{\"code\":" + std::to_string(code) + "}}";
}
