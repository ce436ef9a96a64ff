// Reading the fields of a JSON snapshot's items: each refusal names the item and field.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "input/raw_jam.h"

namespace jsonfields {

// "feature 12" (or "jam 12") of the document called name.
std::string itemPlace(const std::string& name, const char* item, long number);

[[noreturn]] void refuse(const std::string& where, const std::string& what);

// The member key of object, or false when it is absent or null.
bool member(simdjson::dom::object object, std::string_view key, simdjson::dom::element& value);

// A number of any JSON form as a double; refuses anything else.
double number(simdjson::dom::element value, const std::string& where, std::string_view field);

// A whole number 0..255; refuses other numbers and other types.
std::uint8_t byteNumber(simdjson::dom::element value, const std::string& where,
                        std::string_view field);

// A string, its size bounded and without control characters XML would not carry (tab,
// line feed and carriage return are taken).
std::string_view text(simdjson::dom::element value, const std::string& where,
                      std::string_view field);

// One vertex: refuses a longitude outside -180..180 or a latitude outside -90..90.
void addVertex(GRawJams& raws, double longitude, double latitude, const std::string& where);

}  // namespace jsonfields
