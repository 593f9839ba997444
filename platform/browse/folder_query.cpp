/*
 * Turns the request's parameters into a FolderQuery, leaving the defaults in place where offset or
 * limit is absent.
 */
#include "folder_query.h"

#include <charconv>

namespace browse {

namespace {

// On false, number may already have changed: "12x" stores 12, then fails because parsing stopped
// before the end. Text too large for 64 bits fails through ec, and a JSON real such as 5.0 is
// refused for its type.
bool WholeNumber(const Json::Value& value, std::uint64_t& number) {
    if (value.type() == Json::uintValue) {
        number = value.asUInt64();
        return true;
    }
    if (value.type() == Json::intValue) {
        if (value.asInt64() < 0) {
            return false;
        }
        number = value.asUInt64();
        return true;
    }
    if (!value.isString()) {
        return false;
    }
    const std::string text = value.asString();
    const char* end = text.data() + text.size();
    // from_chars takes no sign for an unsigned type, so "+1" and "-1" fail here too.
    const auto parsed = std::from_chars(text.data(), end, number);
    return !text.empty() && parsed.ec == std::errc() && parsed.ptr == end;
}

bool OptionalNumber(const ZUVO::APIRequest& request, const char* name, std::uint64_t& number) {
    return !request.HasParam(name) || WholeNumber(request.GetParam(name, Json::Value()), number);
}

}  // namespace

bool ParseFolderQuery(const ZUVO::APIRequest& request, FolderQuery& query) {
    const Json::Value path = request.GetParam("path", Json::Value());
    if (!path.isString()) {
        return false;
    }
    query.path = path.asString();
    // Limits of 0 and 5001 fail; offset has no upper bound, as one past the end just yields an
    // empty window.
    return OptionalNumber(request, "offset", query.offset) &&
           OptionalNumber(request, "limit", query.limit) && query.limit >= 1 &&
           query.limit <= kMostLimit;
}

}  // namespace browse
