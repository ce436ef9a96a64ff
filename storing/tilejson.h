// The TileJSON 3.0.0 document of a tile tree, OUTPUT_DIR/tiles.json, that web maps and tile
// tools read to find the tiles. Written by the driver after the last level in the option
// modes.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct GTileSet {
    int grid = 3395;  // 3857: standard XYZ tiles; 3395: this program's column_row names
    int scale = 1;
    int minZoom = 9;
    int maxZoom = 17;
    std::string attribution;
    // The extent of the jams' vertices, degrees; the documents show it grown by what the
    // tiles draw beyond a vertex (shownBounds).
    bool hasBounds = false;
    double west = 0, south = 0, east = 0, north = 0;
    // What is drawn beyond a vertex besides the grid's own sizes: a style's line width per
    // zoom level (pixels at scale 1; 0 or none: the grid's) and its outline's width each
    // side of a line (pixels at scale 1).
    std::vector<double> lineWidths;
    double outlineWidth = 0;
    bool vectorTiles = false;  // ZOOM/X/Y.mvt with their vector_layers
    // "right", "left" or "mixed" when the run was told (--driving-side, --left-hand-regions);
    // empty: not said (right-hand traffic).
    std::string drivingSide;
    std::vector<std::string> leftHandRegions;  // UTF-8, with "mixed"
    // The style's legend as a JSON object (--style); empty: the built-in legend.
    std::string styleJson;
    // Where a map opens (the archives' "center"): where the jams are densest; without it,
    // the middle of the bounds.
    bool hasCenter = false;
    double centerLon = 0, centerLat = 0;
    int centerZoom = 0;
    // Prefixed to the tile and record URLs ("https://host/tiles/"), so that clients that
    // do not resolve relative URLs against the document find them; empty: relative URLs.
    std::string tileBase;
    // The snapshot drawn ("jamtiles:snapshot", "jamtiles:time"); empty: not said.
    std::string snapshotId;
    std::string snapshotTime;
    // Where the change feed of these tiles is ("jamtiles:changes"); empty: none.
    std::string changesUrl;
};

// The bounds of every pixel the tiles draw, west, south, east, north in degrees: the
// vertices' extent grown at each level by the farthest a stroke reaches beyond a vertex
// (side offset, half the line width and the outline, from the first arrow level the
// arrowhead and its mitred outline, an antialiasing pixel), the union over the levels,
// rounded outward to millionths of a degree and clamped to the grid's latitude limit;
// the whole grid when the set has none. A client that asks for no tile outside them
// (MapLibre) misses none.
struct GShownBounds {
    double west, south, east, north;
};
GShownBounds shownBounds(const GTileSet& tileSet);

// A number as the documents write it: the shortest text that reads back as the value.
std::string numberText(double value);

// The "jamtiles:" fields of the drawing (driving side, style) and of the snapshot (its id
// and time) as (key, JSON value), none of those not given: the document and the archives'
// metadata carry them.
std::vector<std::pair<std::string, std::string>> jamtilesFields(const GTileSet& tileSet);
// The same as members to append inside a JSON object: ", \"key\": value" each.
std::string jamtilesMembers(const GTileSet& tileSet);

// The document's text.
std::string tileSetJsonText(const GTileSet& tileSet);

// Writes root/tiles.json atomically unless it holds the same text already (and, for a
// vector tree, root/metadata.json: the MBTiles-style metadata that GDAL's MVT driver and
// tippecanoe's tools read beside the zoom directories); throws
// std::runtime_error("JSON - Failed to write " + path) when that fails.
void writeTileJson(const std::string& root, const GTileSet& tileSet);

// The TileJSON document of an archive, beside it: PATH without its ".mbtiles" or ".pmtiles"
// extension, plus ".tiles.json"; written atomically after the archive is in place, unless
// it holds the same text already. Throws std::runtime_error("JSON - Failed to write ...").
std::string archiveTileJsonPath(const std::string& archivePath);
void writeArchiveTileJson(const std::string& archivePath, const GTileSet& tileSet);

// The text of that metadata.json.
std::string vectorMetadataText(const GTileSet& tileSet);
