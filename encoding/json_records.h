// The ".js" text beside each tile image: one JSON record per jam piece with its speeds,
// names, identifier and centi-pixel points. The file itself is written by the stores
// (storing/json_file.h for the tree).
#pragma once

#include <string>

#include "zoom/tiles.h"

namespace GJson {

// Appends the record of one piece, with the "," CR LF that follows every record.
void appendRecord(std::string& body, const GTilePiece& piece);

// The whole ".js" file of a tile: "[" CR LF, the records without the "," CR LF after the
// last, CR LF "]" CR LF; only "[" CR LF when there are none.
std::string tileJsonText(const GTile& tile);

// A name as the inside of a JSON string: quote, backslash and control bytes escaped,
// every other byte unchanged.
void appendEscaped(std::string& out, const std::string& text);

// The text as a JSON string, quotes included.
std::string quoted(const std::string& text);

}  // namespace GJson
