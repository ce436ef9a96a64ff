/*
 * Fixes the numbers of the projection from degrees to metres and of the tile grid built on it. One
 * worked point is followed from longitude and latitude to metres, then to its tile and to its
 * pixel inside that tile. Many checks demand exact equality of doubles, so reordering the
 * arithmetic may fail them even when the result stays accurate. The rest covers the limits: the
 * poles, tile edges, numbers too large for an int, and columns beyond the date line.
 */
#include "zoom/mercator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

using GMercator::GMCalculus;

namespace {

TEST(Mercator, WorkedValues) {
    EXPECT_NEAR(GMCalculus::mercatorY(55.75), 7473460.434, 0.001);
    EXPECT_NEAR(GMCalculus::mercatorY(60), 8362698.548, 0.001);
    EXPECT_NEAR(GMCalculus::mercatorY(-30), -3482189.085, 0.001);
    EXPECT_NEAR(GMCalculus::mercatorX(37.62), 4187839.244, 0.001);
    // Bit for bit, as the same steps compute them with IEEE doubles.
    EXPECT_EQ(GMCalculus::mercatorY(55.75), 7473460.434121937);
    EXPECT_EQ(GMCalculus::mercatorX(37.62), 4187839.2436429476);
    EXPECT_EQ(GMCalculus::mercatorX(180), 20037508.34278922);
    EXPECT_EQ(GMCalculus::mercatorX(-180), -20037508.34278922);
}

TEST(Mercator, LatitudeIsClampedAndZeroIsNotExactlyZero) {
    // The projection has no finite value at the poles, so latitudes beyond 89.5 degrees give the
    // result for 89.5.
    EXPECT_EQ(GMCalculus::mercatorY(90), GMCalculus::mercatorY(89.5));
    EXPECT_EQ(GMCalculus::mercatorY(-90), GMCalculus::mercatorY(-89.5));
    EXPECT_NEAR(GMCalculus::mercatorY(89.5), 34619289.371, 0.001);
    // Rounding leaves a tiny positive remainder at the equator, so callers cannot rely on
    // comparing it with exactly 0.
    EXPECT_GT(GMCalculus::mercatorY(0), 0.0);
    EXPECT_LT(GMCalculus::mercatorY(0), 1e-7);
}

TEST(Mercator, ZoomTable) {
    struct Row {
        int zoom;
        double metresPerPixel;
        double metresPerTile;
        double lineWidth;
    };
    // The scale halves with each zoom level: 156543.0339280408 / 512 = 305.748 metres per pixel at
    // zoom 9. The line width follows steps instead: 3 up to zoom 10, 4 from 11, 5 from 15.
    const Row rows[] = {
        {9, 305.7481131407047, 78271.5169640204, 3},
        {10, 152.87405657035234, 39135.7584820102, 3},
        {11, 76.43702828517617, 19567.8792410051, 4},
        {12, 38.218514142588084, 9783.93962050255, 4},
        {13, 19.109257071294042, 4891.969810251275, 4},
        {14, 9.554628535647021, 2445.9849051256374, 4},
        {15, 4.7773142678235105, 1222.9924525628187, 5},
        {16, 2.3886571339117553, 611.4962262814093, 5},
        {17, 1.1943285669558776, 305.7481131407047, 5},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.zoom);
        // Exact equality is reasonable because dividing by a power of two changes only the
        // exponent of a double.
        EXPECT_EQ(GMCalculus::metresPerPixelAt(row.zoom), row.metresPerPixel);
        EXPECT_EQ(GMCalculus::metresPerTileAt(row.zoom), row.metresPerTile);
        EXPECT_EQ(GMCalculus::lineWidthAt(row.zoom), row.lineWidth);
        EXPECT_EQ(GMCalculus::metresPerTileAt(row.zoom) / GMCalculus::metresPerPixelAt(row.zoom),
                  256.0);
        EXPECT_EQ(GMCalculus::metresPerPixelAt(row.zoom + 1) * 2,
                  GMCalculus::metresPerPixelAt(row.zoom));
    }
    // A negative zoom must work as well: -2 makes pixels four times larger, which a bit shift by
    // the zoom could not express.
    EXPECT_EQ(GMCalculus::metresPerPixelAt(-2), 156543.0339280408 * 4);
}

TEST(Mercator, TilesOfTheWorkedPoint) {
    const GJamPoint point(GMCalculus::mercatorX(37.62), GMCalculus::mercatorY(55.75));
    struct Row {
        int zoom;
        int column;
        int row;
    };
    for (const Row& r : {Row{9, 53, 95}, Row{13, 856, 1527}, Row{17, 13697, 24443}}) {
        // At zoom 13 a tile is 4891.97 metres wide, and 4187839.24 / 4891.97 = 856.06 gives column
        // 856. Rows grow northwards from the equator.
        const double side = GMCalculus::metresPerTileAt(r.zoom);
        EXPECT_EQ(GMCalculus::tileIndex(point.x, side), r.column) << r.zoom;
        EXPECT_EQ(GMCalculus::tileIndex(point.y, side), r.row) << r.zoom;
    }
    const double metresPerPixel = GMCalculus::metresPerPixelAt(13);
    // Pixel y runs down from the northern edge: the point lies 179.103 pixels above the southern
    // edge, and 256 - 179.103 = 76.897.
    const auto pixel = GMCalculus::toTilePixel(point, 856, 1527, metresPerPixel);
    EXPECT_NEAR(pixel.x, 16.384, 0.001);
    EXPECT_NEAR(pixel.y, 76.897, 0.001);
    const auto centi = GMCalculus::toTileCentiPixel(point, 856, 1527, metresPerPixel);
    // 16.384 pixels become 1638 because the fraction is cut off, not rounded.
    EXPECT_EQ(centi.x, 1638);
    // Centi-pixel y is measured from 255, not 256: (255 - 179.103) * 100 = 7589.7, cut to 7589. It
    // is therefore a whole pixel less than pixel y suggests.
    EXPECT_EQ(centi.y, 7589);
}

TEST(Mercator, TileIndexFloorsAndRejectsWhatAnIntCannotHold) {
    const double side = GMCalculus::metresPerTileAt(9);
    // Cutting off the fraction would put this point in tile 0; flooring gives -1. A point exactly
    // on an edge belongs to the higher tile, as 3 * side shows.
    EXPECT_EQ(GMCalculus::tileIndex(-0.001, side), -1);
    EXPECT_EQ(GMCalculus::tileIndex(0.0, side), 0);
    EXPECT_EQ(GMCalculus::tileIndex(3 * side, side), 3);
    EXPECT_EQ(GMCalculus::tileIndex(3 * side - 0.001, side), 2);
    // The last value gives index 2147483648, one more than an int holds. NaN fails every ordered
    // comparison, so a range check has to be written to reject it too.
    for (double bad :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity(), 1e300, side * 2147483648.0}) {
        try {
            GMCalculus::tileIndex(bad, side);
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Vertex coordinate out of range.");
        }
    }
}

TEST(Mercator, PixelsOfTheOrigin) {
    const GJamPoint origin(0, 0);
    const double metresPerPixel = GMCalculus::metresPerPixelAt(9);
    auto pixel = GMCalculus::toTilePixel(origin, 0, 0, metresPerPixel);
    EXPECT_EQ(pixel.x, 0);
    EXPECT_EQ(pixel.y, 256);
    auto centi = GMCalculus::toTileCentiPixel(origin, 0, 0, metresPerPixel);
    EXPECT_EQ(centi.x, 0);
    EXPECT_EQ(centi.y, 25500);
    // The origin is the north-eastern corner of tile (-1, -1), 256 pixels above its southern edge,
    // so y is (255 - 256) * 100 = -100.
    centi = GMCalculus::toTileCentiPixel(origin, -1, -1, metresPerPixel);
    EXPECT_EQ(centi.x, 25600);
    EXPECT_EQ(centi.y, -100);
    // Just below the northern edge of tile (0, 0): pixel y just above 0, centi-pixel y in (-100,
    // 0).
    const GJamPoint nearEdge(0, 256 * metresPerPixel - 0.5 * metresPerPixel);
    centi = GMCalculus::toTileCentiPixel(nearEdge, 0, 0, metresPerPixel);
    // The point is 255.5 pixels above the southern edge, and (255 - 255.5) * 100 = -50.
    EXPECT_EQ(centi.y, -50);
}

}  // namespace

namespace {

TEST(Mercator, ColumnsWrapRoundTheWorld) {
    struct Case {
        int column;
        int zoom;
        int wrapped;
    };
    // Zoom 9 has 512 columns, -256 to 255, so 256 wraps to -256 and 767 - 512 gives 255. The two
    // extreme ints check that wrapping does not overflow. The smallest is written as a subtraction
    // because 2147483648 does not fit an int.
    const Case cases[] = {
        {0, 9, 0},          {255, 9, 255},       {256, 9, -256},       {-256, 9, -256},
        {-257, 9, 255},     {767, 9, 255},       {-769, 9, 255},       {65536, 17, -65536},
        {65535, 17, 65535}, {-65537, 17, 65535}, {2147483647, 17, -1}, {-2147483647 - 1, 17, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GMercator::GMCalculus::wrapColumn(c.column, c.zoom), c.wrapped)
            << c.column << " at " << c.zoom;
    }
}

}  // namespace
