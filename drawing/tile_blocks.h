// The blocks of pixels a large tile is drawn in by several workers at once.
#pragma once

#include <vector>

#include "drawing/surface.h"
#include "zoom/tiles.h"

namespace GCairo {

// A tile of side pixels cut into up to count blocks of about as many segments each, by the
// middle of each segment: the fullest block is split across its longer side at its median,
// as long as it can be. A stroke costs about the same whatever its length, every block also
// draws the strokes within reach of its edges (so square blocks share fewer than bands of
// rows), and a low level's city fills only part of its tile.
std::vector<GPixelBlock> tileBlocks(const GTile& tile, int count, int side);

}  // namespace GCairo
