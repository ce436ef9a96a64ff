// A JSON document parsed whole by simdjson, with the bounds a snapshot read from outside
// must keep: nesting depth and string sizes. A document that cannot be parsed is refused
// with its line and column (found again by nlohmann-json's parser, which keeps count of
// lines: simdjson says only what went wrong).
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "input/json_limits.h"

class GJsonDocument {
  public:
    // Deeper nesting is refused (the program's bound for every JSON document).
    static constexpr std::size_t maximumDepth = maximumJsonDepth;
    // Longer strings are refused anywhere in the document.
    static constexpr std::size_t maximumStringBytes = 65536;

    // Parses bytes (kept by the caller while the document is read); name starts messages.
    // Throws std::runtime_error "NAME: JSON syntax error at line L, column C: ..." (or
    // nested too deep, a number out of range) when bytes are not JSON within the bounds.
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

// "line 2, column 15" (both from 1, the column in bytes) of offset in text.
std::string lineAndColumn(const std::string& text, std::size_t offset);

// Throws std::runtime_error naming where when value, or anything in it, holds a string
// longer than GJsonDocument::maximumStringBytes.
void requireShortStrings(simdjson::dom::element value, const std::string& where);

// The type of value in the words of messages: "a string", "an array"...
const char* jsonTypeName(simdjson::dom::element value);
