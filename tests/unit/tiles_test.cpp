/*
 * Checks how tiles are keyed, compared and filled with pieces. Tiles built for zoom 9 go into a
 * map that keeps one entry per column and row, and equality looks at the same two numbers. Points
 * then go in through addPoint(), which writes to a piece added before it and keeps pixel and
 * centipixel forms.
 */
#include "zoom/tiles.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

using GMercator::GMCalculus;

namespace {

// Both scales come from zoom 9, so tiles made here differ in column and row alone.
GTile tileAt(int x, int y) {
    GTile tile(GMCalculus::metresPerTileAt(9), GMCalculus::metresPerPixelAt(9));
    tile.x = x;
    tile.y = y;
    return tile;
}

TEST(TileMap, OneEntryPerColumnAndRowInColumnThenRowOrder) {
    GTileMap map;
    for (auto [x, y] : std::vector<std::pair<int, int>>{
             {2, 5}, {-1, 7}, {2, -3}, {-1, 0}, {1, 23}, {12, 3}, {5, -3}, {5, -4}}) {
        EXPECT_TRUE(map.insert(tileAt(x, y)).second);
    }
    GTile again = tileAt(1, 23);
    again.addPiece(GJam(4));
    // The key (1, 23) is taken, so the stored tile comes back as it was, without the piece of the
    // new one.
    auto entry = map.insert(again);
    EXPECT_FALSE(entry.second);
    EXPECT_TRUE(entry.first.pieces.empty());
    std::vector<std::pair<int, int>> order;
    for (const auto& e : map) order.emplace_back(e.second.x, e.second.y);
    const std::vector<std::pair<int, int>> expected = {{-1, 0}, {-1, 7}, {1, 23}, {2, -3},
                                                       {2, 5},  {5, -4}, {5, -3}, {12, 3}};
    EXPECT_EQ(order, expected);
}

TEST(Tile, EqualityByColumnAndRowOnly) {
    GTile a = tileAt(3, 4);
    GTile b = tileAt(3, 4);
    b.metresPerPixel = 1;
    b.addPiece(GJam(1));
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == tileAt(4, 3));
    try {
        (void)(a == a);
        ADD_FAILURE();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Tile cannot be compared with itself.");
    }
}

TEST(Tile, AddPointKeepsThreeForms) {
    GJam jam(8);
    jam.polyline.emplace_back(1, 1);
    jam.polyline.emplace_back(2, 2);
    GTile origin = tileAt(0, 0);
    GTilePiece& piece = origin.addPiece(jam);
    EXPECT_EQ(piece.jam->polyline.size(), 2u);
    EXPECT_EQ(GTilePiece().jam->id, -1);
    EXPECT_TRUE(piece.points.empty() && piece.pixelPoints.empty() &&
                piece.centiPixelPoints.empty());
    EXPECT_TRUE(piece.pixelArrow.empty);
    EXPECT_TRUE(piece.arrow.empty && piece.arrow.tip.empty);
    origin.addPoint(GJamPoint(0, 0));
    EXPECT_EQ(origin.pieces[0].pixelPoints[0].x, 0);
    EXPECT_EQ(origin.pieces[0].pixelPoints[0].y, 256);
    // Pixel y runs down from the top edge, so the tile's bottom is 256. The centipixel y is one
    // pixel less, (256 - 1) * 100 = 25500, while x has no such shift.
    EXPECT_EQ(origin.pieces[0].centiPixelPoints[0].y, 25500);

    GTile southWest = tileAt(-1, -1);
    southWest.addPiece(jam);
    southWest.addPoint(GJamPoint(0, 0));
    EXPECT_EQ(southWest.pieces[0].pixelPoints[0].x, 256);
    EXPECT_EQ(southWest.pieces[0].pixelPoints[0].y, 0);
    EXPECT_EQ(southWest.pieces[0].centiPixelPoints[0].x, 25600);
    EXPECT_EQ(southWest.pieces[0].centiPixelPoints[0].y, -100);
}

}  // namespace
