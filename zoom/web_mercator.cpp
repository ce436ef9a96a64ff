/*
 * Converts between degrees, spherical Mercator metres, tile indices and pixels inside a tile.
 * Projected metres have their origin at the centre of the world, so tile and pixel positions are
 * shifted by halfWorld and y is turned over to count from the north. A tile position that fits no
 * int throws, while centi-pixels saturate.
 */
#include "zoom/web_mercator.h"

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace GWebMercator {

namespace {

int flooredIndex(double position) {
    // Floor, not truncation: -0.5 belongs to tile -1, not 0.
    const double index = std::floor(position);
    if (!std::isfinite(index) || index < -2147483648.0 || index > 2147483647.0) {
        throw std::invalid_argument("Vertex coordinate out of range.");
    }
    return static_cast<int>(index);
}

// Nearest whole number, saturated to int (only corrupt coordinates reach the ends).
int roundToInt(double value) {
    // NaN would fail the first comparison below and come out as the lowest int.
    if (std::isnan(value)) return 0;
    const double nearest = std::nearbyint(value);
    if (!(nearest > -2147483649.0)) return -2147483647 - 1;
    if (!(nearest < 2147483648.0)) return 2147483647;
    return static_cast<int>(nearest);
}

}  // namespace

double GWMCalculus::mercatorX(double longitude) { return longitude * degreeFactor * semiMajorAxis; }

double GWMCalculus::mercatorY(double latitude) {
    // The logarithm grows without bound towards the poles; NaN passes both clamps unchanged.
    if (latitude > latitudeLimit) latitude = latitudeLimit;
    if (latitude < -latitudeLimit) latitude = -latitudeLimit;
    if (std::isnan(latitude)) return latitude;
    return semiMajorAxis * std::log(std::tan(PI / 4 + latitude * degreeFactor / 2));
}

double GWMCalculus::longitudeOf(double x) { return x / semiMajorAxis / degreeFactor; }

double GWMCalculus::latitudeOf(double y) {
    return (2 * std::atan(std::exp(y / semiMajorAxis)) - PI / 2) / degreeFactor;
}

double GWMCalculus::metresPerTileAt(int zoom) { return 2 * halfWorld / std::ldexp(1.0, zoom); }

double GWMCalculus::metresPerPixelAt(int zoom) { return metresPerTileAt(zoom) / 256; }

double GWMCalculus::lineWidthAt(int zoom) { return GMercator::GMCalculus::lineWidthAt(zoom); }

// At zoom 1, x = 0 gives column 1, and x = halfWorld gives 2, one past the last column, which
// wrapColumn turns into 0.
int GWMCalculus::tileColumn(double x, double metresPerTile) {
    return flooredIndex((x + halfWorld) / metresPerTile);
}

int GWMCalculus::tileRow(double y, double metresPerTile) {
    return flooredIndex((halfWorld - y) / metresPerTile);
}

int GWMCalculus::wrapColumn(int column, int zoom) {
    // Beyond zoom 30 the column count no longer fits an int, and a negative shift is undefined.
    if (zoom < 0 || zoom > 30) return column;
    const std::int64_t width = std::int64_t(1) << zoom;
    std::int64_t wrapped = std::int64_t(column) % width;
    // The remainder keeps the sign of the column: at zoom 2, -1 % 4 is -1, which becomes 3.
    if (wrapped < 0) wrapped += width;
    return static_cast<int>(wrapped);
}

GPixelPoint GWMCalculus::toTilePixel(const GJamPoint& point, int column, int row,
                                     double metresPerPixel, double tilePixels) {
    // metresPerPixel must match tilePixels, so that tilePixels of them span one tile. Points
    // outside the tile give negative values or values above tilePixels.
    return GPixelPoint{(point.x + halfWorld) / metresPerPixel - column * tilePixels,
                       (halfWorld - point.y) / metresPerPixel - row * tilePixels};
}

GCentiPixelPoint GWMCalculus::toTileCentiPixel(const GJamPoint& point, int column, int row,
                                               double metresPerPixel, double tilePixels) {
    return centiPixelOf(toTilePixel(point, column, row, metresPerPixel, tilePixels));
}

GCentiPixelPoint GWMCalculus::centiPixelOf(const GPixelPoint& pixel) {
    return GCentiPixelPoint{roundToInt(pixel.x * 100), roundToInt(pixel.y * 100)};
}

}  // namespace GWebMercator
