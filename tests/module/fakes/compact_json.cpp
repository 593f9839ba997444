/*
 * Renders JSON on one line, with non-ASCII text left unescaped, so that tests can compare it as a
 * string.
 */
#include "platform_fakes.h"

#include <json/writer.h>

namespace fakes {

std::string CompactJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

}  // namespace fakes
