// Prints where the web grid puts points, for tests that compare it with independent tools:
// reads "LONGITUDE LATITUDE ZOOM SCALE" lines, writes "COLUMN ROW PIXEL_X PIXEL_Y" lines
// computed by the program's own calculus and scales.
#include <cstdio>
#include <iostream>
#include <string>

#include "jamgeometry/zoom_scales.h"
#include "zoom/web_mercator.h"

int main() {
    using GWebMercator::GWMCalculus;
    double longitude = 0, latitude = 0;
    int zoom = 0, scale = 1;
    while (std::cin >> longitude >> latitude >> zoom >> scale) {
        const auto scales = JamGeometry::GZoomScales::of<GWMCalculus>(zoom, scale);
        const GJamPoint point(GWMCalculus::mercatorX(longitude), GWMCalculus::mercatorY(latitude));
        const int column = GWMCalculus::tileColumn(point.x, scales.metresPerTile);
        const int row = GWMCalculus::tileRow(point.y, scales.metresPerTile);
        const auto pixel =
            GWMCalculus::toTilePixel(point, column, row, scales.metresPerPixel, scales.tilePixels);
        std::printf("%d %d %.6f %.6f\n", column, row, pixel.x, pixel.y);
    }
    return 0;
}
