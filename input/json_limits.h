// The JSON documents the program reads (a --style; any other JSON input, the change feed)
// parsed with their nesting bounded, and refused with a position and the field at fault.
// The JSON library's serializer recurses once a level: a value nested a hundred thousand
// deep, printed in a message, overflows the stack.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>

// The deepest nesting of arrays and objects taken (a document's own object or array is
// level 1). The program's documents need a few levels; GeoJSON's deepest, a MultiPolygon
// in a FeatureCollection, seven.
constexpr int maximumJsonDepth = 64;

// The offset of the first '[' or '{' of text that opens a level deeper than maximumDepth,
// or std::string::npos when none does. Brackets inside strings do not count; nothing else of
// the syntax is looked at. For a parser of another library, before it builds anything.
std::size_t jsonTooDeepAt(const std::string& text, int maximumDepth = maximumJsonDepth);

// The line and column (both from 1, the column in bytes) of the byte at offset of text.
struct GTextPosition {
    std::size_t line = 1;
    std::size_t column = 1;
};
GTextPosition textPositionOf(const std::string& text, std::size_t offset);

// text for a message: control characters as \u00XX escapes (a NUL would end the message),
// anything else as it is.
std::string printableJsonText(const std::string& text);

// A JSON text refused by parseBoundedJson.
class GJsonRefusal : public std::runtime_error {
  public:
    enum class Kind {
        syntax,  // not JSON: description says where, in the JSON library's words
        number,  // a number beyond the range of a double (1e309)
        depth,   // arrays and objects nested deeper than the bound
    };
    GJsonRefusal(Kind kind, const std::string& field, const std::string& description);

    Kind kind;
    // The member at fault, as classes[1].color (keys printable); "" for the document itself
    // and for every syntax error. A value nested too deep is named by the member that holds
    // it, without the array indices below.
    std::string field;
    // What is wrong and where, as "JSON syntax error at line 4, column 25: ..." or "the
    // number 1e309 is out of range at line 5, column 14"; what() is the field, ": " and this.
    std::string description;
};

// text parsed as one JSON document, as nlohmann::json::parse does it (the same values, the
// last of repeated keys), its arrays and objects nested at most maximumDepth deep. Throws
// GJsonRefusal.
nlohmann::json parseBoundedJson(const std::string& text, int maximumDepth = maximumJsonDepth);
