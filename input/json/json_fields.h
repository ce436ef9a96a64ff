// What the JSON formats share: a jam as the document gives it (raw fields, before the jam
// rules), reading the fields of a document's items with refusals that name the item and
// field, and the raw jams made into the run's jams in parts by several threads.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "input/jam.h"
#include "input/jam_rules.h"

// A jam of a JSON document: speeds already checked to be 0..255, names as UTF-8 views into
// the parsed document, vertices as longitude, latitude pairs in a list that all the jams
// of the document share.
struct GRawJam {
    std::uint8_t speed = 0;
    std::uint8_t maxSpeed = 0;  // 0: not given (255)
    std::string_view names[3];  // from, to, region
    bool present[3] = {false, false, false};
    std::size_t firstVertex = 0;  // pairs into the shared list
    std::size_t vertices = 0;
    int feature = 0;  // the document's feature or jam number, for messages
    int part = -1;    // its part of a multi-part geometry, or -1
};

struct GRawJams {
    std::string document;  // its name in messages
    std::vector<GRawJam> jams;
    std::vector<double> coordinates;   // longitude, latitude of every vertex, in order
    const char* itemName = "feature";  // what the document's items are called in messages
    // The labels of the name fields in messages (from, to, region), as the format names them.
    std::string labels[3] = {"from", "to", "region"};
};

// "feature 12" or "feature 12, part 2".
std::string placeOf(const GRawJams& raws, const GRawJam& raw);

// The run's jams of raws by the jam rules, read in parts by up to threads threads;
// throws naming the first jam refused in document order.
GBounds buildJams(const GRawJams& raws, const GProjection& projection,
                  const GReaderSettings& settings, int threads, GJamMap& jams,
                  std::int64_t& speedSum, int& speedCount);

// Whether the JSON object at the top of bytes has the member key (a string value equal to
// value, or with value null an array): a walk over the top level only, which stops at the
// member.
bool topLevelMember(const std::string& bytes, std::string_view key, const char* value);

namespace jsonfields {

// "NAME: feature 12" (or "jam 12").
std::string itemPlace(const std::string& name, const char* item, long number);

[[noreturn]] void refuse(const std::string& where, const std::string& what);

// The member key of object, or false when it is absent or null.
bool member(simdjson::dom::object object, std::string_view key, simdjson::dom::element& value);

// A number of any JSON form as a double; refuses anything else.
double number(simdjson::dom::element value, const std::string& where, std::string_view field);

// A whole number 0..255; refuses other numbers and other types.
std::uint8_t byteNumber(simdjson::dom::element value, const std::string& where,
                        std::string_view field);

// A string without the control characters XML would not carry (tab, line feed and
// carriage return are taken).
std::string_view text(simdjson::dom::element value, const std::string& where,
                      std::string_view field);

// One vertex: refuses a longitude outside -180..180 or a latitude outside -90..90.
void addVertex(GRawJams& raws, double longitude, double latitude, const std::string& where);

}  // namespace jsonfields
