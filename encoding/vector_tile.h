// A tile's jam pieces as a Mapbox Vector Tile (MVT 2.1): the lines as drawn at the tile's
// zoom (already offset to the side traffic drives on) in the layer "jams", the arrowheads as
// polygons in the layer "arrows", with the jam's record as properties. Used by the renderer
// for --tiles mvt.
#pragma once

#include <string>

#include "input/jam.h"
#include "zoom/tiles.h"

namespace GVectorTile {

constexpr int Extent = 4096;
// Features reach this far beyond the tile's edges (in pixels of a 256 px tile), so that a
// line's round caps and joins meet those of the next tile without a seam.
constexpr double BufferPixels = 8;

// The colour grade of the legend, 0 (free flow) to 4 (standing traffic), of a jam's colour.
int jamClass(const GColor& color);
// "#rrggbb".
std::string colorText(const GColor& color);

// The tile's MVT bytes (uncompressed); empty when nothing of it lies within the tile and
// its buffer. tilePixels: the side the pieces' pixel points are measured in. A piece that
// the tile lists more than once is one feature.
std::string encodeTile(const GTile& tile, int tilePixels);

// The TileJSON / metadata "vector_layers" array of these tiles, for zooms minZoom..maxZoom.
std::string vectorLayersJson(int minZoom, int maxZoom);

}  // namespace GVectorTile
