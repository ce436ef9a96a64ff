// The names of this program's tile files, read back: "COLUMN_ROW" on the default grid or
// "Y" in a column directory of the web grid, then a kind's suffix and extension
// (encoding/tile_kinds.h).
// Used where the renderer recognises its own files (update mode, clean-up of leftovers).
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "base/text.h"
#include "encoding/tile_kinds.h"

namespace GTileNames {

// Moves at past "-?digits" (the sign only when allowed), at most maxDigits digits, written
// as this program writes numbers: no leading zero, no "-0". Another spelling ("010944") is
// not one of our names.
inline bool skipNumber(const std::string& text, std::size_t& at, bool sign,
                       std::size_t maxDigits = 10) {
    const bool negative = sign && at < text.size() && text[at] == '-';
    if (negative) ++at;
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == start || at - start > maxDigits) return false;
    if (text[start] == '0' && (at - start > 1 || negative)) return false;
    return true;
}

// Moves at past expected when text holds it there.
inline bool skipText(const std::string& text, std::size_t& at, const char* expected) {
    const std::size_t length = std::strlen(expected);
    if (text.compare(at, length, expected) != 0) return false;
    at += length;
    return true;
}

// Moves at past the tile part, "COLUMN_ROW" (hasRow) or an unsigned "Y".
inline bool skipTileNumbers(const std::string& text, std::size_t& at, bool& hasRow) {
    const bool signedFirst = at < text.size() && text[at] == '-';
    if (!skipNumber(text, at, true)) return false;
    hasRow = skipText(text, at, "_");
    if (hasRow) return skipNumber(text, at, true);
    return !signedFirst;
}

}  // namespace GTileNames

// How a tree (or any store that uses the tree's names) names a tile's files: after the
// tile's numbers, the suffix and extensions of its kinds (the image's, and the records'
// where the encoding writes them apart).
struct GTileNaming {
    GTileNaming() : GTileNaming(tileKindTable[0], false) {}
    GTileNaming(const GTileKind& image, bool xyzDirectories)
        : xyzDirectories(xyzDirectories),
          imageKind(&GTileKinds::imageOf(image)),
          recordsKind(GTileKinds::recordsOf(*imageKind)),
          suffix(imageKind->suffix),
          imageExtension(imageKind->extension),
          recordsExtension(recordsKind != nullptr ? recordsKind->extension : "") {}

    bool xyzDirectories;          // X/Y (web grid) instead of COLUMN_ROW
    const GTileKind* imageKind;
    const GTileKind* recordsKind;  // nullptr: the tile has no records file
    std::string suffix;            // before the extension: "@2x" at twice the scale
    std::string imageExtension;
    std::string recordsExtension;  // empty: the tile has no records file

    // "X/Y@2x" or "COLUMN_ROW", within the zoom directory, without extension.
    std::string relative(int x, int y) const {
        return intToText(x) + (xyzDirectories ? "/" : "_") + intToText(y) + suffix;
    }
};
