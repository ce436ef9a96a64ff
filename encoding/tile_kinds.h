// The kinds of tile file, one row each: how a kind is named (suffix and extension), what a
// client is told of it (content type, ETag, whether it is sent compressed), where it is
// listed in a change feed, the grids it exists on and the encoding that makes it. The
// stores, the change feed, the TileJSON documents and the server's routes read this table;
// a new kind is a new row (and, for a new encoding, its file and its include here).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "encoding/mvt_tiles.h"
#include "encoding/png_tiles.h"

struct GTileKind {
    // The change feed's key ("png": its "changed" and "removed" lists) and the server's
    // label in its counters; kinds of one name differ by their suffix only.
    const char* name;
    int scale;              // 1, or 2: twice the pixels, named with "@2x"
    const char* suffix;     // before the extension
    const char* extension;  // with its dot
    const char* contentType;
    char etagLetter;        // the ETag is "<letter><scale><digest>", "-gz" for the gzip body
    // The image of its encoding (".png", ".mvt"), or the records beside it (".js").
    bool records;
    // Its bytes follow the draw list alone (a PNG), or the draw list with the records.
    bool drawnOnly;
    bool compressible;      // sent gzip-compressed to clients that take it
    bool webGridOnly;       // exists on the web grid only
    // The image carries the stamp of its draw list (a tile is compared by it, not drawn).
    bool stamped;
    // The encoding that makes the kind's files (both kinds of one image share it).
    std::unique_ptr<GTileEncoding> (*encoding)(const GEncodingSettings&);
    // The server's TileJSON document of an image kind ("/tiles.json"); nullptr: none.
    const char* document;
};

// clang-format off
inline constexpr GTileKind tileKindTable[] = {
//   name   scale suffix  ext     content type                          etag records drawn gzip  web    stamp  encoding          document
    {"png", 1,    "",     ".png", "image/png",                          'p', false, true,  false, false, true,  &GPngTiles::make, "/tiles.json"},
    {"js",  1,    "",     ".js",  "application/json",                   'j', true,  false, true,  false, false, &GPngTiles::make, nullptr},
    {"png", 2,    "@2x",  ".png", "image/png",                          'p', false, true,  false, false, true,  &GPngTiles::make, "/tiles@2x.json"},
    {"js",  2,    "@2x",  ".js",  "application/json",                   'j', true,  false, true,  false, false, &GPngTiles::make, nullptr},
    {"mvt", 1,    "",     ".mvt", "application/vnd.mapbox-vector-tile", 'v', false, false, true,  true,  false, &GMvtTiles::make, "/vector.json"},
};
// clang-format on

namespace GTileKinds {

constexpr std::size_t count = sizeof tileKindTable / sizeof tileKindTable[0];

inline const GTileKind* begin() { return tileKindTable; }
inline const GTileKind* end() { return tileKindTable + count; }
inline std::size_t indexOf(const GTileKind& kind) {
    return static_cast<std::size_t>(&kind - tileKindTable);
}

// Whether the kind exists on the grid (3857 or 3395).
inline bool onGrid(const GTileKind& kind, int grid) { return grid == 3857 || !kind.webGridOnly; }

// The kind of an image encoding at a scale, or nullptr. name: "png", "mvt".
const GTileKind* image(const std::string& name, int scale);
// The image kind whose encoding makes kind (kind itself for an image), and the records
// kind beside an image (nullptr when its records are part of it).
const GTileKind& imageOf(const GTileKind& kind);
const GTileKind* recordsOf(const GTileKind& image);
// The kind named by suffix and extension ("@2x", ".js") on the grid, or nullptr.
const GTileKind* find(const std::string& suffix, const std::string& extension, int grid);
// Whether text is a kind's extension without its dot ("png").
bool isExtension(const std::string& text);
// The image kind whose TileJSON document the server answers at path, or nullptr.
const GTileKind* ofDocument(const std::string& path);

// The change feed's keys, each once, in the order of the table; a kind's place among them.
std::size_t feedKeyCount();
const char* feedKey(std::size_t index);
std::size_t feedIndexOf(const GTileKind& kind);
std::size_t feedIndexOf(const std::string& name);

}  // namespace GTileKinds
