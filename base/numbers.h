// Constants shared by the projection, the geometry and the drawing. Every constant that
// involves pi derives from the fifteen-digit literal below; the derived values are written
// out so that nothing is recomputed from a more precise pi.
#pragma once

namespace GNumbers {

constexpr double PI = 3.14159265358979;
constexpr double halfPI = 1.570796326794895;  // PI / 2

// Side of a tile in pixels.
constexpr int TileSize = 256;

}  // namespace GNumbers
