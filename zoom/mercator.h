// Elliptical Mercator calculus: degrees to projected metres, the scales of each zoom level,
// the tile grid and pixel positions inside a tile. Used by the zoom processor and the cutting
// passes; the driver hands its projection to the reader.
#pragma once

#include "base/numbers.h"
#include "input/jam.h"

namespace GMercator {

struct GPixelPoint {
    double x = 0;
    double y = 0;
};

// Whole hundredths of a pixel; y is based on 255, not 256.
struct GCentiPixelPoint {
    int x = 0;
    int y = 0;
};

struct GMCalculus {
    static constexpr double PI = GNumbers::PI;
    static constexpr double degreeFactor = 0.017453292519943278;  // PI / 180
    static constexpr double halfPI = GNumbers::halfPI;
    static constexpr double semiMajorAxis = 6378137.0;
    static constexpr double eccentricity = 0.08181919131086976;
    static constexpr double halfEccentricity = 0.04090959565543488;
    static constexpr double circumference = 40075016.68557844;  // 2 PI a
    static constexpr double zoomZeroPixel = 156543.0339280408;  // 2 PI a / 256
    static constexpr double latitudeLimit = 89.5;
    // Levels of this grid are cut by runs, joined runs and tiles (GTileCutter), which gives
    // every tile of the rectangle between two distant vertices a piece.
    static constexpr bool strokeCutting = false;

    static double mercatorX(double longitude);
    static double mercatorY(double latitude);
    // Their inverses: degrees of projected metres (the latitude to a millionth of a
    // millimetre by iteration); for the documents' bounds, never for a tile.
    static double longitudeOf(double x);
    static double latitudeOf(double y);
    static double metresPerPixelAt(int zoom);
    static double metresPerTileAt(int zoom);
    static double lineWidthAt(int zoom);
    // floor(coordinate / metresPerTile); throws std::invalid_argument when the quotient is
    // not finite or does not fit an int.
    static int tileIndex(double coordinate, double metresPerTile);
    static int tileColumn(double x, double metresPerTile) { return tileIndex(x, metresPerTile); }
    static int tileRow(double y, double metresPerTile) { return tileIndex(y, metresPerTile); }
    // The column of the world's grid at zoom that column denotes, counting round the world:
    // columns run from -2^(zoom-1) at longitude -180 to 2^(zoom-1) - 1.
    static int wrapColumn(int column, int zoom);
    // tilePixels: the side of a tile in pixels, 256, or 512 for tiles at twice the scale.
    static GPixelPoint toTilePixel(const GJamPoint& point, int column, int row,
                                   double metresPerPixel, double tilePixels = GNumbers::TileSize);
    static GCentiPixelPoint toTileCentiPixel(const GJamPoint& point, int column, int row,
                                             double metresPerPixel,
                                             double tilePixels = GNumbers::TileSize);
};

}  // namespace GMercator

// Degrees to metres on the grid of Calculus (GMercator::GMCalculus, GWebMercator::GWMCalculus),
// for the jam reader.
template <class Calculus>
GProjection projectionOf() {
    return GProjection{Calculus::mercatorX, Calculus::mercatorY};
}
