// The bounded JSON parse: the same documents as the JSON library's own parse, refusals with
// the position and the member at fault, and the depth bound on raw bytes.
#include "input/json_limits.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

// Wraps inner in depth arrays, so nested(2) is "[[1]]". The inner value adds no level as long as
// it is a scalar, which lets the depth tests count brackets exactly.
std::string nested(int depth, const std::string& inner = "1") {
    return std::string(static_cast<std::size_t>(depth), '[') + inner +
           std::string(static_cast<std::size_t>(depth), ']');
}

TEST(JsonLimits, ParsesAsTheLibraryDoes) {
    // The number 1e-400 underflows and still has to be taken, unlike the overflowing numbers
    // refused in the next test.
    const char* documents[] = {
        "{}",
        "[]",
        " 17 ",
        "\"text\"",
        "null",
        R"({"a": [1, -2, 3.5, 18446744073709551615, -9223372036854775808, 1e-400], "b": {"c": true,
           "d": null, "e": "\u00e9\u0000x"}, "a2": [], "f": {}})",
        R"({"k": 1, "k": [2], "j": {"x": 1}, "j": {"y": 2}})",  // the last of repeated keys
        R"([[[[["deep"]]]], {"x": [{"y": [0]}]}])",
    };
    for (const char* text : documents) {
        EXPECT_EQ(parseBoundedJson(text), nlohmann::json::parse(text)) << text;
        // Equality alone treats 1 and 1.0 as the same number, so the dumps are compared too: they
        // also show a changed number type.
        EXPECT_EQ(parseBoundedJson(text).dump(), nlohmann::json::parse(text).dump()) << text;
    }
}

TEST(JsonLimits, RefusesWithPositionAndMember) {
    struct Case {
        std::string text;
        GJsonRefusal::Kind kind;
        std::string message;  // what()
    };
    // For a number the column is that of its first character, a minus sign included. For depth it
    // is the first bracket over the bound: two objects and 63 arrays make 65 levels, and with the
    // arrays starting at column 13 the 63rd bracket stands at 13 + 62 = 75. In the last case the
    // brackets in the string and the closed object do not count, so the outer array and 64 more
    // give 17 + 63 = 80.
    const Case cases[] = {
        {"{\n  \"a\": 1,\n}", GJsonRefusal::Kind::syntax,
         "JSON syntax error at line 3, column 1: syntax error while parsing object key - "
         "unexpected '}'; expected string literal"},
        {"[1] 2", GJsonRefusal::Kind::syntax,
         "JSON syntax error at line 1, column 5: syntax error while parsing value - unexpected "
         "number literal; expected end of input"},
        {"{\"outline\": {\"width\": 1e309}}", GJsonRefusal::Kind::number,
         "outline.width: the number 1e309 is out of range at line 1, column 23"},
        {"{\"c\": [{\"x\": 0}, {\"color\": [0, -1E+999, 0]}]}", GJsonRefusal::Kind::number,
         "c[1].color[1]: the number -1E+999 is out of range at line 1, column 32"},
        {"[[1], 2e400]", GJsonRefusal::Kind::number,
         "[1]: the number 2e400 is out of range at line 1, column 7"},
        {"{\"a\\u0000b\": 1e999}", GJsonRefusal::Kind::number,
         "a\\u0000b: the number 1e999 is out of range at line 1, column 14"},
        {"{\"a\": {\"b\": " + nested(63) + "}}", GJsonRefusal::Kind::depth,
         "a.b: nested deeper than 64 arrays and objects at line 1, column 75"},
        {"[{\"s\": \"[[[[\"}, " + nested(64) + "]", GJsonRefusal::Kind::depth,
         "nested deeper than 64 arrays and objects at line 1, column 80"},
    };
    for (const Case& c : cases) {
        try {
            parseBoundedJson(c.text);
            // Reached only when nothing was thrown; the loop then goes on to the other cases.
            ADD_FAILURE() << c.text << " was taken";
        } catch (const GJsonRefusal& refused) {
            EXPECT_EQ(refused.kind, c.kind) << c.text;
            EXPECT_EQ(std::string(refused.what()), c.message) << c.text;
        }
    }
}

TEST(JsonLimits, DepthUpToTheBound) {
    // The literal 64 pins the constant: a lower bound would throw here, a higher one would give a
    // different document.
    EXPECT_EQ(parseBoundedJson(nested(maximumJsonDepth)), nlohmann::json::parse(nested(64)));
    EXPECT_THROW(parseBoundedJson(nested(maximumJsonDepth + 1)), GJsonRefusal);
    // The second argument replaces the default bound, and a depth equal to it is still taken.
    EXPECT_NO_THROW(parseBoundedJson(nested(3), 3));
    EXPECT_THROW(parseBoundedJson(nested(4), 3), GJsonRefusal);
    // A hundred thousand levels are refused, not walked.
    EXPECT_THROW(parseBoundedJson(nested(100000)), GJsonRefusal);
}

TEST(JsonLimits, TooDeepOnRawBytes) {
    struct Case {
        std::string text;
        int maximumDepth;
        // Zero-based offset of the first opening bracket beyond maximumDepth, or npos when there
        // is none. In {"a": [{}]} with a bound of 2 that is the inner brace, at byte 7.
        std::size_t at;
    };
    const Case cases[] = {
        {nested(64), 64, std::string::npos},
        {nested(65), 64, 64},
        {"{\"a\": [{}]}", 2, 7},
        {"{\"a\": [{}]}", 3, std::string::npos},
        {"[\"[[[\\\"[[\", [] ]", 1, 12},   // brackets in a string, an escaped quote
        {"[\"\\\\\", [[]]]", 2, 8},        // an escaped backslash ends no string
        {"]]]][[", 2, std::string::npos},  // closings beyond the top do not go below it
        {"", 1, std::string::npos},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(jsonTooDeepAt(c.text, c.maximumDepth), c.at) << c.text;
    }
}

TEST(JsonLimits, PositionsAndPrintableText) {
    const std::string text = "ab\ncd\n\nx";
    struct Case {
        std::size_t offset, line, column;
    };
    const Case cases[] = {{0, 1, 1}, {2, 1, 3}, {3, 2, 1}, {7, 4, 1}, {99, 4, 2}};
    for (const Case& c : cases) {
        const GTextPosition at = textPositionOf(text, c.offset);
        EXPECT_EQ(at.line, c.line) << c.offset;
        EXPECT_EQ(at.column, c.column) << c.offset;
    }
    // The length of 7 is given because the text holds a zero byte, where a plain literal would
    // end. Control bytes become escapes, while the two-byte UTF-8 letter stays as it is.
    EXPECT_EQ(printableJsonText(std::string("9\0x\x1f\x7f\xd0\x96", 7)),
              "9\\u0000x\\u001f\\u007f\xd0\x96");
}

}  // namespace
