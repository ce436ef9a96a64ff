// Spherical ("web") Mercator calculus of EPSG:3857 with XYZ tile numbering: x from the
// antimeridian eastward, y from the north, as OpenStreetMap, MapLibre and most web maps
// count tiles. A second calculus for the same zoom processor and tile cutter templates;
// its levels are cut exactly (zoom/stroke_cutter.h).
#pragma once

#include "input/jam.h"
#include "zoom/mercator.h"

namespace GWebMercator {

using GMercator::GCentiPixelPoint;
using GMercator::GPixelPoint;

struct GWMCalculus {
    // A new grid, so it takes pi at full precision, as PROJ and every web map do.
    static constexpr double PI = 3.141592653589793;
    static constexpr double degreeFactor = PI / 180;
    static constexpr double semiMajorAxis = 6378137.0;
    static constexpr double halfWorld = PI * semiMajorAxis;  // 20037508.342789244 m
    static constexpr double latitudeLimit = 85.0511287798;
    // Levels of this grid are cut by the strokes that reach each tile.
    static constexpr bool strokeCutting = true;

    static double mercatorX(double longitude);
    static double mercatorY(double latitude);
    // Their inverses: degrees of projected metres.
    static double longitudeOf(double x);
    static double latitudeOf(double y);
    static double metresPerPixelAt(int zoom);
    static double metresPerTileAt(int zoom);
    static double lineWidthAt(int zoom);
    // floor of the tile position; std::invalid_argument when it does not fit an int.
    static int tileColumn(double x, double metresPerTile);
    static int tileRow(double y, double metresPerTile);
    // Columns run from 0 at the antimeridian to 2^zoom - 1.
    static int wrapColumn(int column, int zoom);
    // Pixel position inside tile (column, row), y downward from its north edge.
    static GPixelPoint toTilePixel(const GJamPoint& point, int column, int row,
                                   double metresPerPixel, double tilePixels = 256);
    // The same in hundredths of a pixel, rounded to the nearest, y from the north edge.
    static GCentiPixelPoint toTileCentiPixel(const GJamPoint& point, int column, int row,
                                             double metresPerPixel, double tilePixels = 256);
    // The hundredths of a pixel position, rounded to the nearest (as toTileCentiPixel
    // rounds its pixel).
    static GCentiPixelPoint centiPixelOf(const GPixelPoint& pixel);
};

}  // namespace GWebMercator
