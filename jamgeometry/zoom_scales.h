// The numbers of one zoom level that the geometry and the cutting passes work with, made
// once per level from a projection calculus. Used by the zoom processor, the geometry, the
// tile cutter, and directly by tests and benchmarks.
#pragma once

namespace JamGeometry {

struct GZoomScales {
    int zoom = 0;
    double metresPerPixel = 0;
    double metresPerTile = 0;
    double lineWidth = 0;
    // Screen sizes of the arrowhead kept in metres: pixels times metres per pixel.
    double arrowLength = 0;
    double arrowNeck = 0;

    // The scales of zoom on the grid of Calculus; the products keep this order.
    template <class Calculus>
    static GZoomScales of(int zoom) {
        GZoomScales scales;
        scales.zoom = zoom;
        scales.metresPerPixel = Calculus::metresPerPixelAt(zoom);
        scales.metresPerTile = Calculus::metresPerTileAt(zoom);
        scales.lineWidth = Calculus::lineWidthAt(zoom);
        scales.arrowLength = 2.5 * (scales.lineWidth * scales.metresPerPixel);
        scales.arrowNeck = (scales.lineWidth * scales.metresPerPixel) * 1.5;
        return scales;
    }
};

}  // namespace JamGeometry
