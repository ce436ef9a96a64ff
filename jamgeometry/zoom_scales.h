// The numbers of one zoom level that the geometry and the cutting passes work with, made
// once per level from a projection calculus. Used by the zoom processor, the geometry, the
// tile cutter, and directly by tests and benchmarks.
#pragma once

namespace JamGeometry {

struct GZoomScales {
    int zoom = 0;
    int scale = 1;            // 2 for tiles of the same extent at twice the pixel size
    double tilePixels = 256;  // side of a tile in pixels
    double metresPerPixel = 0;
    double metresPerTile = 0;
    double lineWidth = 0;
    // Screen sizes of the arrowhead kept in metres: pixels times metres per pixel.
    double arrowLength = 0;
    double arrowNeck = 0;

    // The scales of zoom on the grid of Calculus; the products keep this order. At scale 2
    // a tile has four times the pixels and every width in pixels doubles, so that widths,
    // offsets and arrows in metres stay those of scale 1. A lineWidth above 0 (a style's,
    // in pixels at scale 1) replaces the grid's.
    template <class Calculus>
    static GZoomScales of(int zoom, int scale = 1, double lineWidth = 0) {
        GZoomScales scales;
        scales.zoom = zoom;
        scales.scale = scale;
        scales.metresPerPixel = Calculus::metresPerPixelAt(zoom);
        scales.metresPerTile = Calculus::metresPerTileAt(zoom);
        scales.lineWidth = lineWidth > 0 ? lineWidth : Calculus::lineWidthAt(zoom);
        if (scale != 1) {
            scales.tilePixels = 256.0 * scale;
            scales.metresPerPixel = scales.metresPerPixel / scale;
            scales.lineWidth = scales.lineWidth * scale;
        }
        scales.arrowLength = 2.5 * (scales.lineWidth * scales.metresPerPixel);
        scales.arrowNeck = (scales.lineWidth * scales.metresPerPixel) * 1.5;
        return scales;
    }
};

}  // namespace JamGeometry
