/*
 * Checks that GJsonDocument refuses bad text with the place of the error, that overlong strings
 * are caught, and that the input format is recognised from its first bytes. Refusals arrive as
 * exceptions, which message() turns into text, so a table can hold good and bad input side by
 * side. An empty expectation stands for input that must be accepted, or in the format table for
 * bytes of no known format.
 */
#include "input/json/json_document.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "input/input_formats.h"

namespace {

// Returns an empty string when work() does not throw.
std::string message(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "";
}

// Columns count from 1. The second comma of the first case follows two blanks, a string of 19
// characters and a comma, so it is in column 23. Text that breaks off is reported one past its
// end: ten characters give column 11. Nesting stops at the 65th bracket. Whole numbers may run
// from -2^63 to 2^64 - 1, while one with a fraction is read as floating point and may be larger.
TEST(JsonDocument, SyntaxErrorsDepthAndStringsAreRefusedWithTheirPlace) {
    struct Case {
        std::string text, expected;
    } cases[] = {
        {"{\"type\":\n  \"FeatureCollection\",,}", "doc.json: JSON syntax error at line 2, column 23: syntax error while parsing "
         "object key - unexpected ','; expected string literal"},
        {"{\"a\":\"\xC3\x28\"}",
         "doc.json: JSON syntax error at line 1, column 8: syntax error while parsing value - "
         "invalid string: ill-formed UTF-8 byte"},
        {"{\"a\":[1,2]", "doc.json: JSON syntax error at line 1, column 11: syntax error while parsing "
                          "object - unexpected end of input; expected '}'"},
        {std::string(100000, '[') + std::string(100000, ']'),
         "doc.json: nested deeper than 64 arrays and objects at line 1, column 65"},
        {"{\"a\": \"[[[[\", \"b\": 1}", ""},  // brackets in strings do not nest
        {"{\"a\": [1,\n 99999999999999999999]}",
         "doc.json: the number at line 2, column 2 is outside 64-bit integers"},
        {"{\"a\": \"-99999999999999999999\", \"b\":\n-9223372036854775809}",
         "doc.json: the number at line 2, column 1 is outside 64-bit integers"},
        {"{\"a\": [18446744073709551615, -9223372036854775808, 99999999999999999999.5]}", ""},
        {"{\"a\": 1e400}", "doc.json: the number 1e400 is out of range at line 1, column 7"},
    };
    for (const Case& item : cases) {
        const std::string found = message([&] { GJsonDocument("" + item.text, "doc.json"); });
        if (item.expected.empty()) {
            EXPECT_EQ(found, "");
        } else {
            EXPECT_EQ(found, item.expected);
        }
    }
    // Parsing accepts the long string; the separate call refuses it, although it lies inside an
    // array inside an object.
    GJsonDocument document("{\"a\":{\"b\":[\"" + std::string(70000, 'x') + "\"]}}", "doc.json");
    EXPECT_EQ(message([&] { requireShortStrings(document.root(), "doc.json: feature 3"); }),
              "doc.json: feature 3 holds a string longer than 65536 bytes");
}

// Only a key of the outermost object counts: a jams array within alerts or within an outer array
// decides nothing, and jams must hold an array. Brackets and escaped quotes inside strings must
// not upset the search.
TEST(JsonInput, SniffingNamesTheThreeFormats) {
    struct Case {
        std::string bytes, format;
    } cases[] = {
        {"\xEF\xBB\xBF  <jams/>", "xml"},
        {"", "xml"},  // not read: the default
        {"{\"type\": \"FeatureCollection\", \"features\": []}", "geojson"},
        {"{\"bbox\": [1, [2, \"]\"]], \"name\": \"x\\\"y\", \"type\":\"FeatureCollection\"}",
         "geojson"},
        {"\n{\"alerts\": [{\"jams\": []}], \"jams\" : [ ]}", "waze"},
        {"{\"type\": \"Feature\"}", ""},
        {"{\"jams\": {}}", ""},
        {"[{\"jams\": []}]", ""},
        {"hello", ""},
    };
    for (const Case& item : cases) {
        const std::string found = message(
            [&] { EXPECT_EQ(inputFormatOf("auto", item.bytes).name, item.format) << item.bytes; });
        if (item.format.empty()) {
            EXPECT_EQ(found,
                      "The snapshot is not XML, a GeoJSON FeatureCollection or a Waze jams "
                      "feed (an object with a \"jams\" array) (give --input xml, geojson or "
                      "waze to say which it is).")
                << item.bytes;
        }
    }
}

}  // namespace
