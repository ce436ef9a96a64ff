// A JSON document parsed whole by simdjson, with the bounds a snapshot read from outside
// must keep: nesting depth and string sizes. A document that cannot be parsed is refused
// with its line and column (found again by nlohmann-json's parser, which keeps count of
// lines: simdjson says only what went wrong).
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <string>
#include <string_view>

class GJsonDocument {
  public:
    // Deeper nesting is refused: a GeoJSON collection nests seven levels at most.
    static constexpr std::size_t maximumDepth = 64;
    // Longer strings are refused anywhere in the document.
    static constexpr std::size_t maximumStringBytes = 65536;

    // Parses bytes (kept by the caller while the document is read); name starts messages.
    // Throws std::runtime_error "NAME:LINE:COLUMN: ..." when bytes are not JSON.
    GJsonDocument(const std::string& bytes, const std::string& name);
    GJsonDocument(const GJsonDocument&) = delete;
    GJsonDocument& operator=(const GJsonDocument&) = delete;

    simdjson::dom::element root() const { return top; }
    const std::string& name() const { return documentName; }

  private:
    simdjson::dom::parser parser;
    simdjson::dom::element top;
    std::string documentName;
};

// The line and column (both from 1, columns in bytes) of offset in text.
std::string lineAndColumn(std::string_view text, std::size_t offset);

// Throws std::runtime_error naming where when value, or anything in it, holds a string
// longer than GJsonDocument::maximumStringBytes.
void requireShortStrings(simdjson::dom::element value, const std::string& where);

// The type of value in the words of messages: "a string", "an array"...
const char* jsonTypeName(simdjson::dom::element value);
