#include "envelope.h"

#include "zuvo_utf8_text.h"

#include <json/writer.h>

std::string SuccessEnvelope(const Json::Value& data) {
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    // jsoncpp escapes a byte that is not UTF-8 together with the bytes after it, as one
    // character of another name; each such byte becomes U+FFFD on its own before.
    return "{\"success\":true,\"data\":" + Json::writeString(compact, zuvo::ValidUtf8Json(data)) +
           "}";
}

std::string ErrorEnvelope(int code) {
    return "{\"success\":false,\"error\":{\"code\":" + std::to_string(code) + "}}";
}
