/*
 * Wraps jsoncpp's strict reader so that a syntax error and an exception both come back as false
 * with a reason, and checks that a parsed value holds nothing but strings.
 */
#include "json_strict.h"

#include <json/reader.h>

#include <exception>
#include <memory>

namespace vlb {

bool ParseStrictJson(const std::string& text, Json::Value& root, std::string& reason) {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try {
        return reader->parse(text.data(), text.data() + text.size(), &root, &reason);
    } catch (const std::exception& error) {
        // jsoncpp throws when nesting exceeds its stack limit.
        reason = error.what();
        return false;
    }
}

bool IsStringArray(const Json::Value& value) {
    if (!value.isArray()) {
        return false;
    }
    for (const Json::Value& element : value) {
        if (!element.isString()) {
            return false;
        }
    }
    // An empty array gets here too and passes; ["a", 1] has failed at its second element.
    return true;
}

}  // namespace vlb
