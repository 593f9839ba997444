/*
 * Checks how StringExplodeEx turns a parameter value into an array of strings, from text split at
 * a separator or from an array, depending on a version number. Each row's input is JSON text that
 * FromJson parses into the value passed in, and Pieces turns the result into a plain vector for
 * comparison.
 */
#include <gtest/gtest.h>
#include <json/reader.h>

#include <memory>
#include <string>
#include <vector>

#include "vlb_support.h"

namespace {

Json::Value FromJson(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    // EXPECT and not ASSERT, since ASSERT works only in a function that returns void.
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
    return value;
}

std::vector<std::string> Pieces(const Json::Value& array) {
    std::vector<std::string> pieces;
    for (const Json::Value& piece : array) {
        pieces.push_back(piece.asString());
    }
    return pieces;
}

struct ExplodeCase {
    std::string input;  // JSON text of the parameter value
    const char* separator;
    int version;
    bool trim;
    std::vector<std::string> expected;
};

TEST(StringExplode, SplitsTextAndTakesStringArraysByVersion) {
    // Versions differ over arrays. Version 1 gives nothing for a real array and splits text that
    // looks like one; version 2 takes both if each element is a string; version 3 again gives
    // nothing for a real array. In version 2 the array ["/a",1] gives nothing, while the text
    // [1,2] is split at its comma. Empty pieces are dropped after trimming, so " , " gives two
    // blanks untrimmed and nothing trimmed.
    const ExplodeCase cases[] = {
        {R"("/a,/b,/c")", ",", 1, false, {"/a", "/b", "/c"}},
        {R"(",/a,,/b,")", ",", 1, false, {"/a", "/b"}},
        {R"("/a::/b:/c")", "::", 1, false, {"/a", "/b:/c"}},
        {R"(" /a , /b ")", ",", 1, true, {"/a", "/b"}},
        {R"(" /a , /b ")", ",", 1, false, {" /a ", " /b "}},
        {R"(" , ")", ",", 1, true, {}},
        {R"(" , ")", ",", 1, false, {" ", " "}},
        {R"("")", ",", 1, false, {}},
        {R"("/a,/b")", "", 1, false, {"/a,/b"}},
        {R"("/a,/b")", nullptr, 1, false, {"/a,/b"}},
        {R"(["/a","/b"])", ",", 1, false, {}},
        {R"("[\"/a\",\"/b\"]")", ",", 1, false, {"[\"/a\"", "\"/b\"]"}},
        {"7", ",", 1, false, {}},
        {"null", ",", 1, false, {}},
        {R"({"path":"/a"})", ",", 1, false, {}},
        {R"(["/a,b","/c"])", ",", 2, false, {"/a,b", "/c"}},
        {R"(["/a","",""])", ",", 2, false, {"/a"}},
        {R"([" /a "])", ",", 2, true, {"/a"}},
        {R"([" /a "])", ",", 2, false, {" /a "}},
        {R"(["/a",1])", ",", 2, false, {}},
        {R"([["/a"]])", ",", 2, false, {}},
        {"[]", ",", 2, false, {}},
        {R"("[\"/a,b\",\"/c\"]")", ",", 2, false, {"/a,b", "/c"}},
        {R"(" [\"/a\"] ")", ",", 2, false, {"/a"}},
        {R"("[\"/a\"] x")", ",", 2, false, {"[\"/a\"] x"}},
        {R"("[\"/a\",\"/b\"] x")", ",", 2, false, {"[\"/a\"", "\"/b\"] x"}},
        {R"("[1,2]")", ",", 2, false, {"[1", "2]"}},
        {R"("{\"a\":1}")", ",", 2, false, {"{\"a\":1}"}},
        {R"("/a,/b")", ",", 2, false, {"/a", "/b"}},
        {"7", ",", 2, false, {}},
        {R"(["/a"])", ",", 3, false, {}},
        {R"("/a,/b")", ",", 3, false, {"/a", "/b"}},
    };
    for (const ExplodeCase& c : cases) {
        SCOPED_TRACE("v" + std::to_string(c.version) + (c.trim ? " trim " : " ") + c.input);
        Json::Value result = StringExplodeEx(FromJson(c.input), c.separator, c.version, c.trim);
        EXPECT_TRUE(result.isArray());
        EXPECT_EQ(Pieces(result), c.expected);
    }
}

TEST(StringExplode, DeeplyNestedTextIsSplitNotParsed) {
    std::string text = std::string(5000, '[') + std::string(5000, ']');
    Json::Value result = StringExplodeEx(Json::Value(text), ",", 2, false);
    // The text has no comma, so splitting gives back one piece, the text itself.
    EXPECT_EQ(Pieces(result), std::vector<std::string>{text});
}

}  // namespace
