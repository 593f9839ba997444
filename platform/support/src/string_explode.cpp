/*
 * Turns a value into a JSON array of its non-empty strings. Version 2 also accepts an array, or
 * text that parses as one; other text is cut at the separator. Every piece passes through
 * AppendPiece, which trims on request and drops what is empty.
 */
#include <cstring>
#include <string>

#include "json_strict.h"
#include "vlb_support.h"

namespace {

const char* const kBlanks = " \t\r\n";

void AppendPiece(std::string piece, bool trim, Json::Value& pieces) {
    if (trim) {
        size_t first = piece.find_first_not_of(kBlanks);
        size_t last = piece.find_last_not_of(kBlanks);
        // For " a b " first is 1 and last is 3, which keeps "a b"; an all-blank piece becomes
        // empty and is dropped below.
        piece = first == std::string::npos ? "" : piece.substr(first, last - first + 1);
    }
    if (!piece.empty()) {
        pieces.append(piece);
    }
}

void SplitText(const std::string& text, const char* separator, bool trim, Json::Value& pieces) {
    size_t width = separator != nullptr ? std::strlen(separator) : 0;
    // An empty separator would match at start forever, so the text stays whole.
    if (width == 0) {
        AppendPiece(text, trim, pieces);
        return;
    }
    size_t start = 0;
    for (size_t found; (found = text.find(separator, start, width)) != std::string::npos;
         start = found + width) {
        AppendPiece(text.substr(start, found - start), trim, pieces);
    }
    AppendPiece(text.substr(start), trim, pieces);
}

void AppendElements(const Json::Value& array, bool trim, Json::Value& pieces) {
    for (const Json::Value& element : array) {
        AppendPiece(element.asString(), trim, pieces);
    }
}

}  // namespace

Json::Value StringExplodeEx(const Json::Value& value, const char* separator, int version,
                            bool trim) {
    Json::Value pieces(Json::arrayValue);
    if (version == 2 && value.isArray()) {
        if (vlb::IsStringArray(value)) {
            AppendElements(value, trim, pieces);
        }
        return pieces;
    }
    if (!value.isString()) {
        return pieces;
    }
    const std::string text = value.asString();
    if (version == 2) {
        Json::Value parsed;
        std::string reason;
        // Text such as [1,2] parses but holds no strings, so it is split as plain text.
        if (vlb::ParseStrictJson(text, parsed, reason) && vlb::IsStringArray(parsed)) {
            AppendElements(parsed, trim, pieces);
            return pieces;
        }
    }
    SplitText(text, separator, trim, pieces);
    return pieces;
}
