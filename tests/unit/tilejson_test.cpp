// The TileJSON document's tile size and bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "storing/tilejson.h"
#include "zoom/mercator.h"
#include "zoom/web_mercator.h"

namespace {

GTileSet oneVertex(int grid, int first, int last) {
    GTileSet tileSet;
    tileSet.grid = grid;
    tileSet.minZoom = first;
    tileSet.maxZoom = last;
    tileSet.hasBounds = true;
    tileSet.west = tileSet.east = 71.43;
    tileSet.south = tileSet.north = 51.128;
    return tileSet;
}

// Metres east of the vertex that the bounds reach, on the set's grid.
double reachEast(const GTileSet& tileSet) {
    const GShownBounds bounds = shownBounds(tileSet);
    return tileSet.grid == 3857 ? GWebMercator::GWMCalculus::mercatorX(bounds.east) -
                                      GWebMercator::GWMCalculus::mercatorX(tileSet.east)
                                : GMercator::GMCalculus::mercatorX(bounds.east) -
                                      GMercator::GMCalculus::mercatorX(tileSet.east);
}

bool onMillionths(double degrees) {
    const double scaled = degrees * 1e6;
    return std::fabs(scaled - std::round(scaled)) < 1e-6;
}

}  // namespace

TEST(TileJson, RasterDocumentsSayTheirTilesCover256PixelsVectorOnesLeaveMapLibresSize) {
    struct Case {
        int grid, scale;
        bool vector, sized;
    };
    for (const Case& c : {Case{3857, 1, false, true}, Case{3857, 2, false, true},
                          Case{3395, 1, false, true}, Case{3395, 2, false, true},
                          Case{3857, 1, true, false}}) {
        GTileSet tileSet = oneVertex(c.grid, 9, 17);
        tileSet.scale = c.scale;
        tileSet.vectorTiles = c.vector;
        const std::string text = tileSetJsonText(tileSet);
        EXPECT_EQ(text.find("\"tileSize\": 256,\n") != std::string::npos, c.sized)
            << c.grid << " scale " << c.scale << "\n"
            << text;
        EXPECT_EQ(text.find("\"tileSize\": 512"), std::string::npos) << text;
    }
}

TEST(TileJson, BoundsReachAsFarAsTheCoarsestLevelDraws) {
    // Zoom 9 on either grid: the 3 px line offset by 2.25 px, half its width beyond
    // that, an antialiasing pixel: 4.75 px of 305.7 m.
    for (int grid : {3857, 3395}) {
        const double pixel = grid == 3857 ? GWebMercator::GWMCalculus::metresPerPixelAt(9)
                                          : GMercator::GMCalculus::metresPerPixelAt(9);
        const double reach = reachEast(oneVertex(grid, 9, 17));
        EXPECT_GE(reach, 4.75 * pixel) << grid;
        EXPECT_LT(reach, 4.75 * pixel + 0.2) << grid;  // rounded outward by under 0.11 m
    }
    // Zoom 17 alone: the arrowhead, 2.5 widths of 5 px from a tip on the offset line,
    // with its mitred 1 px stroke and the antialiasing pixel.
    const double arrow = 3.75 + 12.5 + 0.5 / std::sin(0.5) + 1;
    const double reach = reachEast(oneVertex(3857, 17, 17));
    EXPECT_GE(reach, arrow * GWebMercator::GWMCalculus::metresPerPixelAt(17));
    EXPECT_LT(reach, arrow * GWebMercator::GWMCalculus::metresPerPixelAt(17) + 0.2);
    // Zoom 12 has no arrow: 1.25 line widths of 4 px and the pixel.
    EXPECT_NEAR(reachEast(oneVertex(3857, 12, 12)),
                6 * GWebMercator::GWMCalculus::metresPerPixelAt(12), 0.2);
}

TEST(TileJson, BoundsGrowWithAStylesWidthsAndOutline) {
    GTileSet plain = oneVertex(3857, 15, 17);
    GTileSet wide = plain;
    wide.lineWidths.assign(18, 0);
    wide.lineWidths[15] = 12;  // zoom 15 draws 12 px lines
    GTileSet outlined = plain;
    outlined.outlineWidth = 2;
    const double pixel = GWebMercator::GWMCalculus::metresPerPixelAt(15);
    // Zoom 15's arrow: 3.25 widths, plus the stroke and the pixel.
    EXPECT_NEAR(reachEast(wide) - reachEast(plain), 3.25 * (12 - 5) * pixel, 0.3);
    // The outline widens the arrowhead's stroke, over the sine of half its tip angle.
    EXPECT_NEAR(reachEast(outlined) - reachEast(plain), 2 / std::sin(0.5) * pixel, 0.3);
    // At scale 2 every width doubles and the metres per pixel halve: the same but for the
    // antialiasing pixel, half as wide.
    GTileSet twice = plain;
    twice.scale = 2;
    EXPECT_NEAR(reachEast(plain) - reachEast(twice),
                0.5 * GWebMercator::GWMCalculus::metresPerPixelAt(15), 0.3);
}

TEST(TileJson, BoundsAreRoundedOutwardAndClampedToTheGrid) {
    GTileSet tileSet = oneVertex(3857, 9, 17);
    tileSet.west = 10.1234567;
    tileSet.east = 179.9999;
    tileSet.south = -89;
    tileSet.north = 40.7654321;
    const GShownBounds bounds = shownBounds(tileSet);
    for (double value : {bounds.west, bounds.north}) EXPECT_TRUE(onMillionths(value)) << value;
    EXPECT_LT(bounds.west, tileSet.west);
    EXPECT_GT(bounds.north, tileSet.north);
    EXPECT_EQ(bounds.east, 180);
    EXPECT_EQ(bounds.south, -85.0511287798);
    tileSet.grid = 3395;
    tileSet.south = -89.49999;
    EXPECT_EQ(shownBounds(tileSet).south, -89.5);
    // No bounds: the whole grid.
    tileSet.hasBounds = false;
    const GShownBounds whole = shownBounds(tileSet);
    EXPECT_EQ(whole.west, -180);
    EXPECT_EQ(whole.north, 89.5);
}

TEST(TileJson, TheDefaultGridsInverseProjectionReadsBackItsMetres) {
    for (double latitude : {-89.4, -60.0, -0.001, 0.0, 12.5, 51.128, 85.0, 89.4}) {
        const double y = GMercator::GMCalculus::mercatorY(latitude);
        EXPECT_NEAR(GMercator::GMCalculus::latitudeOf(y), latitude, 1e-11) << latitude;
    }
    EXPECT_NEAR(GMercator::GMCalculus::longitudeOf(GMercator::GMCalculus::mercatorX(-71.43)),
                -71.43, 1e-12);
}
