#include "zoom/mercator.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace GMercator {

namespace {

// 2^|zoom| by repeated squaring over the bits of |zoom|: exact for every power of two.
double powerOfTwo(int zoom) {
    unsigned bits = zoom < 0 ? 0u - static_cast<unsigned>(zoom) : static_cast<unsigned>(zoom);
    double result = 1.0;
    double square = 2.0;
    while (bits != 0) {
        if (bits & 1u) result *= square;
        square *= square;
        bits >>= 1;
    }
    return result;
}

double scaleAt(double zoomZeroValue, int zoom) {
    const double factor = powerOfTwo(zoom);
    return zoom < 0 ? zoomZeroValue * factor : zoomZeroValue / factor;
}

// Truncation toward zero; values outside int (only from corrupt coordinates far outside
// the tile) saturate instead of being undefined.
int truncateToInt(double value) {
    if (!(value > -2147483649.0)) return std::isnan(value) ? 0 : -2147483647 - 1;
    if (!(value < 2147483648.0)) return 2147483647;
    return static_cast<int>(value);
}

}  // namespace

double GMCalculus::mercatorX(double longitude) {
    return (longitude * degreeFactor) * semiMajorAxis;
}

double GMCalculus::mercatorY(double latitude) {
    if (latitude > latitudeLimit) latitude = latitudeLimit;
    if (latitude < -latitudeLimit) latitude = -latitudeLimit;
    const double phi = latitude * degreeFactor;
    const double s = eccentricity * std::sin(phi);
    const double t = std::tan((halfPI - phi) * 0.5);
    const double p = std::pow((1 - s) / (1 + s), halfEccentricity);
    return 0 - std::log(t / p) * semiMajorAxis;
}

double GMCalculus::longitudeOf(double x) { return x / semiMajorAxis / degreeFactor; }

double GMCalculus::latitudeOf(double y) {
    // phi = pi/2 - 2 atan(exp(-y / a) * ((1 - e sin phi) / (1 + e sin phi))^(e / 2)), from
    // the spherical latitude on: each step gains more than two digits.
    const double t = std::exp(-y / semiMajorAxis);
    double phi = halfPI - 2 * std::atan(t);
    for (int step = 0; step < 12; ++step) {
        const double s = eccentricity * std::sin(phi);
        phi = halfPI - 2 * std::atan(t * std::pow((1 - s) / (1 + s), halfEccentricity));
    }
    return phi / degreeFactor;
}

double GMCalculus::metresPerPixelAt(int zoom) { return scaleAt(zoomZeroPixel, zoom); }

double GMCalculus::metresPerTileAt(int zoom) { return scaleAt(circumference, zoom); }

double GMCalculus::lineWidthAt(int zoom) {
    if (zoom <= 10) return 3.0;
    if (zoom <= 14) return 4.0;
    return 5.0;
}

int GMCalculus::tileIndex(double coordinate, double metresPerTile) {
    const double index = std::floor(coordinate / metresPerTile);
    if (!std::isfinite(index) || index < -2147483648.0 || index > 2147483647.0) {
        throw std::invalid_argument("Vertex coordinate out of range.");
    }
    return static_cast<int>(index);
}

int GMCalculus::wrapColumn(int column, int zoom) {
    if (zoom < 1 || zoom > 30) return column;
    const std::int64_t width = std::int64_t(1) << zoom;
    const std::int64_t half = width / 2;
    std::int64_t wrapped = (std::int64_t(column) + half) % width;
    if (wrapped < 0) wrapped += width;
    return static_cast<int>(wrapped - half);
}

GPixelPoint GMCalculus::toTilePixel(const GJamPoint& point, int column, int row,
                                    double metresPerPixel, double tilePixels) {
    // column * 256 in double: exact wherever the int product would be, and never overflows.
    return GPixelPoint{point.x / metresPerPixel - column * tilePixels,
                       tilePixels - (point.y / metresPerPixel - row * tilePixels)};
}

GCentiPixelPoint GMCalculus::toTileCentiPixel(const GJamPoint& point, int column, int row,
                                              double metresPerPixel, double tilePixels) {
    // The rows count from the last pixel row, not from the bottom edge.
    const double lastPixelRow = tilePixels - 1;
    return GCentiPixelPoint{
        truncateToInt((point.x / metresPerPixel - column * tilePixels) * 100),
        truncateToInt((lastPixelRow - (point.y / metresPerPixel - row * tilePixels)) * 100)};
}

}  // namespace GMercator
