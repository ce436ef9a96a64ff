/*
 * Follows jams from metre coordinates to the pieces of each tile. cutJam() splits a line into
 * runs, one for each stretch on a tile; joinRuns() links neighbouring runs and adds records for
 * the tiles between them; distributeRuns() moves those records into the tile map. The passes must
 * come in that order, so the helpers stop after the second or third to show its result. Two tests
 * run the whole level instead, with a recording sink in place of a renderer.
 */
#include "zoom/zoom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "test_support.h"
#include "zoom/arrow_zoom.h"

using GMercator::GMCalculus;
using testing_support::Cutter;
using testing_support::makeJam;
using testing_support::mapOf;
using testing_support::RecordingSink;
using testing_support::scalesAt;

namespace {

// The side of a zoom 9 tile in metres, the unit in which the tests place their points.
const double side9 = GMCalculus::metresPerTileAt(9);

// A point in tile (column, row) of zoom 9 at the given fraction of the tile.
std::pair<double, double> in(int column, int row, double fx = 0.5, double fy = 0.5) {
    // Rows grow northwards with y, and the default is the tile's centre: in(4, 4, 0.9) lies 4.9
    // sides east and 4.5 sides north of the origin.
    return {(column + fx) * side9, (row + fy) * side9};
}

// The cutter of zoom 9 after cutting and joining the jams; joinedRuns() can be inspected
// until distributeRuns() moves its records away.
Cutter cutAndJoin(const GJamMap& jams, int zoom = 9) {
    Cutter cutter(scalesAt(zoom));
    for (const auto& entry : jams) cutter.cutJam(entry.second);
    // Joining waits until the jams have all been cut, because it also looks at neighbouring runs
    // that belong to different jams.
    cutter.joinRuns();
    return cutter;
}

// All three passes, the runs kept for inspection.
Cutter cutAllPasses(const GJamMap& jams) {
    Cutter cutter = cutAndJoin(jams);
    cutter.distributeRuns();
    return cutter;
}

std::vector<std::pair<int, int>> tilesOf(const std::vector<GTile>& records) {
    std::vector<std::pair<int, int>> result;
    // Keeps order and repeats, which a tile map would lose.
    for (const auto& r : records) result.emplace_back(r.x, r.y);
    return result;
}

TEST(ZoomScales, QuantitiesOfTheLevel) {
    const auto zoom13 = scalesAt(13);
    EXPECT_EQ(zoom13.zoom, 13);
    EXPECT_NEAR(zoom13.metresPerPixel, 19.109257, 1e-6);
    EXPECT_EQ(zoom13.metresPerTile, GMCalculus::metresPerTileAt(13));
    EXPECT_EQ(zoom13.lineWidth, 4);
    EXPECT_NEAR(zoom13.arrowLength, 191.0926, 1e-4);
    EXPECT_NEAR(zoom13.arrowNeck, 114.6555, 1e-4);
    // Compared exactly, so the brackets matter: grouping the factors differently could change the
    // last bit of the result. Here 4 * 19.109257 is 76.437 m, and 2.5 times that is 191.0926 m.
    EXPECT_EQ(zoom13.arrowLength, 2.5 * (4 * GMCalculus::metresPerPixelAt(13)));
    EXPECT_EQ(zoom13.arrowNeck, (4 * GMCalculus::metresPerPixelAt(13)) * 1.5);
    // Checks both sides of each step in width: 10 to 11 and 14 to 15.
    EXPECT_EQ(scalesAt(10).lineWidth, 3);
    EXPECT_EQ(scalesAt(11).lineWidth, 4);
    EXPECT_EQ(scalesAt(14).lineWidth, 4);
    EXPECT_EQ(scalesAt(15).lineWidth, 5);
}

TEST(ZoomProcessor, OffsetsACopyAndHandsTheTilesToTheSink) {
    // Northward, so the right-hand side is east.
    const GJamMap jams =
        mapOf({makeJam(0, "r", {in(1, 1, 0.5, 0.1), in(1, 1, 0.5, 0.9)}), makeJam(1, "r", {})});
    RecordingSink sink;
    testing::internal::CaptureStdout();
    { GArrowZoom::GArrowZoomT<0> level(jams, 9, sink); }
    // The level has been built and destroyed in its own block by now, so output from either is in
    // the captured text.
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind() with position 0 tests for a prefix.
    EXPECT_EQ(out.rfind("Rendered for ", 0), 0u);
    EXPECT_EQ(sink.zoom, 9);
    EXPECT_EQ(sink.lineWidth, 3);
    // The driver's jams are untouched; the tile holds the shifted line.
    EXPECT_EQ(jams.begin()->second.polyline[0].x, in(1, 1, 0.5).first);
    // The second jam has no points and adds no tile.
    ASSERT_EQ(sink.tiles.size(), 1u);
    const GTilePiece& piece = sink.tiles.begin()->second.pieces.at(0);
    // Three quarters of the line width: 3 * 0.75 = 2.25 pixels, about 688 m at this zoom.
    const double d = (3 * 0.75) * GMCalculus::metresPerPixelAt(9);
    ASSERT_EQ(piece.points.size(), 2u);
    EXPECT_NEAR(piece.points[0].x, in(1, 1, 0.5).first + d, 1e-6);
    EXPECT_NEAR(piece.points[1].x, in(1, 1, 0.5).first + d, 1e-6);
    EXPECT_NEAR(piece.points[1].y, in(1, 1, 0.5, 0.9).second, 1e-6);
    EXPECT_TRUE(piece.jam->arrow.empty);
}

TEST(ZoomProcessor, ArrowFormEndsTheLineInAnArrowhead) {
    const GJamMap jams = mapOf({makeJam(0, "r", {{0, 0}, {0, 3000}})});
    RecordingSink sink;
    testing::internal::CaptureStdout();
    { GArrowZoom::GArrowZoomT<1> level(jams, 15, sink); }
    // Ends the capture, which must happen before another can start; the text is not checked.
    testing::internal::GetCapturedStdout();
    bool arrowDrawn = false;
    for (const auto& entry : sink.tiles) {
        // The arrowhead may land on a different tile from most of the line, so each piece of each
        // tile is searched.
        for (const GTilePiece& piece : entry.second.pieces) arrowDrawn |= !piece.pixelArrow.empty;
    }
    EXPECT_TRUE(arrowDrawn);
    EXPECT_EQ(sink.lineWidth, 5);
}

TEST(Cutting, OneTileOneRunWithoutBorderPoints) {
    const Cutter zoom =
        cutAllPasses(mapOf({makeJam(0, "r", {in(4, 4, 0.1), in(4, 4, 0.5), in(4, 4, 0.9)})}));
    ASSERT_EQ(zoom.runs().size(), 1u);
    ASSERT_EQ(zoom.tiles().size(), 1u);
    const GTilePiece& piece = zoom.tiles().begin()->second.pieces.at(0);
    EXPECT_EQ(piece.points.size(), 3u);
    EXPECT_EQ(piece.pixelPoints.size(), 3u);
    // A tenth of the way across a 256 pixel tile.
    EXPECT_NEAR(piece.pixelPoints[0].x, 25.6, 1e-9);
}

TEST(Cutting, EastwardCrossingGetsBorderPoints) {
    const Cutter zoom = cutAndJoin(mapOf({makeJam(0, "r", {in(4, 4, 0.9), in(5, 4, 0.1)})}));
    ASSERT_EQ(zoom.runs().size(), 2u);
    EXPECT_EQ(tilesOf(zoom.joinedRuns()), (std::vector<std::pair<int, int>>{{4, 4}, {5, 4}}));
    const GTilePiece& west = zoom.joinedRuns()[0].pieces[0];
    const GTilePiece& east = zoom.joinedRuns()[1].pieces[0];
    ASSERT_EQ(west.pixelPoints.size(), 2u);
    // The added point lies on or past the shared edge, so the stroke reaches the edge and no gap
    // shows between the tiles.
    EXPECT_GE(west.pixelPoints[1].x, 256);
    // Border points go into the pixel forms only; the metre points remain the jam's own.
    EXPECT_EQ(west.points.size(), 1u);
    ASSERT_EQ(east.pixelPoints.size(), 2u);
    EXPECT_LT(east.pixelPoints[0].x, 0);
    EXPECT_EQ(east.centiPixelPoints.size(), 2u);
}

TEST(Cutting, InBetweenTilesOfTheRectangle) {
    struct Case {
        std::pair<double, double> from;
        std::pair<double, double> to;
        std::size_t inBetween;
    };
    // The count is the rectangle around both ends less the two end tiles: from (0, 0) to (3, 2) it
    // is 4 * 3 - 2 = 10.
    const Case cases[] = {
        {in(0, 0), in(1, 1), 2},   {in(0, 0), in(-1, -1), 2}, {in(0, 0), in(3, 2), 10},
        {in(2, 0), in(-1, 2), 10}, {in(0, 0), in(0, 3), 2},
    };
    for (const Case& c : cases) {
        Cutter zoom = cutAndJoin(mapOf({makeJam(0, "r", {c.from, c.to})}));
        // joinedRuns: the in-between records, then the two runs.
        EXPECT_EQ(zoom.joinedRuns().size(), c.inBetween + 2);
        for (std::size_t i = 0; i < c.inBetween; ++i) {
            // Such a tile holds no point of the jam, only the two pixel points of the segment
            // passing over its rectangle.
            EXPECT_TRUE(zoom.joinedRuns()[i].pieces[0].points.empty());
            EXPECT_EQ(zoom.joinedRuns()[i].pieces[0].pixelPoints.size(), 2u);
        }
        zoom.distributeRuns();
        // No tile repeats here, so each record ends up on a tile of its own.
        EXPECT_EQ(zoom.tiles().size(), c.inBetween + 2);
    }
}

TEST(Cutting, InBetweenTilesAreVisitedColumnByColumn) {
    const Cutter zoom = cutAndJoin(mapOf({makeJam(0, "r", {in(0, 0), in(2, -1)})}));
    // Within a column the rows go from the start's towards the end's. The two end tiles are left
    // out of the walk and follow it as runs.
    const std::vector<std::pair<int, int>> expected = {{0, -1}, {1, 0}, {1, -1},
                                                       {2, 0},  {0, 0}, {2, -1}};
    EXPECT_EQ(tilesOf(zoom.joinedRuns()), expected);
}

TEST(Cutting, RunsOfDifferentJamsAreNotBridgedAndRepeat) {
    Cutter zoom = cutAndJoin(mapOf({makeJam(0, "a", {in(0, 0, 0.2), in(0, 0, 0.4)}),
                                    makeJam(1, "b", {in(1, 0, 0.2), in(1, 0, 0.4)}),
                                    makeJam(2, "c", {in(2, 0, 0.2), in(2, 0, 0.4)})}));
    // Runs are joined in neighbouring pairs, so the middle one is listed twice: as the end of the
    // first pair and the start of the second.
    EXPECT_EQ(tilesOf(zoom.joinedRuns()),
              (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {1, 0}, {2, 0}}));
    // Still two points each, so no border points were added between different jams.
    for (const auto& record : zoom.joinedRuns()) EXPECT_EQ(record.pieces[0].pixelPoints.size(), 2u);
    zoom.distributeRuns();
    auto second = std::next(zoom.tiles().begin());
    EXPECT_EQ(second->second.pieces.size(), 2u);
}

TEST(Cutting, LeavingAndComingBackMakesTwoPiecesOnOneTile) {
    const Cutter zoom =
        cutAllPasses(mapOf({makeJam(0, "r", {in(0, 0, 0.8), in(1, 0, 0.2), in(0, 0, 0.8, 0.7)})}));
    EXPECT_EQ(zoom.runs().size(), 3u);
    ASSERT_EQ(zoom.tiles().size(), 2u);
    // The line is on the western tile twice, giving two runs. The eastern tile has one run, but as
    // the middle of three it is listed twice and also makes two pieces.
    EXPECT_EQ(zoom.tiles().begin()->second.pieces.size(), 2u);
    EXPECT_EQ(std::next(zoom.tiles().begin())->second.pieces.size(), 2u);
}

TEST(Cutting, BorderPointBelongsToTheEasternColumn) {
    const Cutter zoom =
        cutAllPasses(mapOf({makeJam(0, "r", {{3 * side9, 10.0}, {3 * side9 - 0.01, 20.0}})}));
    // A point exactly on the edge at 3 * side9 counts to column 3; one centimetre west of it is
    // column 2.
    EXPECT_EQ(zoom.runs()[0].x, 3);
    EXPECT_EQ(zoom.runs()[1].x, 2);
}

TEST(Cutting, SpanLimit) {
    // 256 x 256 tiles is the largest rectangle accepted.
    Cutter fits(scalesAt(9));
    fits.cutJam(makeJam(0, "r", {in(0, 0), in(255, 255)}));
    EXPECT_NO_THROW(fits.joinRuns());
    // 256 * 256 = 65536 records: 65534 in between and the two runs.
    EXPECT_EQ(fits.joinedRuns().size(), 65536u);

    Cutter tooWide(scalesAt(9));
    tooWide.cutJam(makeJam(0, "r", {in(0, 0), in(256, 255)}));
    try {
        tooWide.joinRuns();
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Jam segment spans too many tiles.");
    }
    // The span is refused before a record is written, so nothing is left half joined.
    EXPECT_TRUE(tooWide.joinedRuns().empty());
}

TEST(Cutting, TileLimitCountsDistinctTiles) {
    // Three jams on the same 2 x 2 tiles: four tiles, however many pieces.
    GJamMap jams;
    for (int id = 0; id < 3; ++id) {
        jams.emplace("r", makeJam(id, "r", {in(0, 0), in(1, 1)}));
    }
    // The limit is inclusive: four tiles pass with a limit of 4.
    EXPECT_EQ(Cutter(scalesAt(9), 4).cutAll(jams).size(), 4u);
    Cutter tight(scalesAt(9), 3);
    for (const auto& entry : jams) tight.cutJam(entry.second);
    try {
        // The limit already applies while joining, before distributeRuns() builds the map.
        tight.joinRuns();
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Too many tiles at zoom 9 (more than 3).");
    }
}

TEST(Cutting, AJamAcrossTheAntimeridianWrapsItsColumns) {
    // Column 255 is the last of zoom 9; 256 is the first again, -256.
    GJam crossing = makeJam(0, "r", {in(255, 4, 0.8), in(256, 4, 0.2)});
    // The flag decides the wrapping, not the column: the other jam lies beyond column 255 too and
    // keeps its numbers.
    crossing.crossesAntimeridian = true;
    GJam outside = makeJam(1, "s", {in(300, 4), in(301, 4)});  // never crossed: kept as is
    const GTileMap tiles = testing_support::cutLevel(mapOf({crossing, outside}), 9);
    std::vector<std::pair<int, int>> keys;
    for (const auto& entry : tiles) keys.push_back(entry.first);
    EXPECT_EQ(keys, (std::vector<std::pair<int, int>>{{-256, 4}, {255, 4}, {300, 4}, {301, 4}}));
    // The pixels stay those of the unwrapped line: it enters the first column from the west.
    const GTilePiece& first = tiles.begin()->second.pieces.at(0);
    EXPECT_LT(first.pixelPoints.front().x, 0);
    // 51.2 pixels, measured from the unwrapped column 256; measured from -256 it would be 512
    // tiles off.
    EXPECT_NEAR(first.pixelPoints.back().x, 0.2 * 256, 1e-6);
}

// A jam with an arrow record whose corners lie on the given tiles.
GJam jamWithArrow(std::pair<double, double> tip, std::pair<double, double> left,
                  std::pair<double, double> right) {
    GJam jam = makeJam(0, "r", {in(0, 0, 0.2), in(0, 0, 0.95)});
    jam.arrow.empty = false;
    jam.arrow.tip = GJamPoint(tip.first, tip.second);
    jam.arrow.leftWing = GJamPoint(left.first, left.second);
    jam.arrow.rightWing = GJamPoint(right.first, right.second);
    // The line ends on tile (0, 0), so a corner counts as outside when it lies on another tile.
    jam.arrow.lineEnd = jam.polyline.back();
    return jam;
}

TEST(Cutting, ArrowRunsFollowTheLineEnd) {
    // All corners on the line end's tile: no arrow run.
    const Cutter inside =
        cutAllPasses(mapOf({jamWithArrow(in(0, 0, 0.97), in(0, 0, 0.9, 0.4), in(0, 0, 0.9, 0.6))}));
    ASSERT_EQ(inside.runs().size(), 1u);
    // The line's own run carries the arrowhead, in both pixel and metre form.
    EXPECT_FALSE(inside.runs()[0].pieces[0].pixelArrow.empty);
    EXPECT_FALSE(inside.runs()[0].pieces[0].arrow.empty);

    // Tip and one wing on the eastern neighbour: two arrow runs there, drawn twice.
    Cutter across =
        cutAndJoin(mapOf({jamWithArrow(in(1, 0, 0.05), in(1, 0, 0.01, 0.6), in(0, 0, 0.9, 0.4))}));
    ASSERT_EQ(across.runs().size(), 3u);
    // One run for each corner off the line end's tile, here the tip and the left wing. They hold
    // the pixel arrowhead alone, without points or the metre form.
    for (int i : {1, 2}) {
        const GTilePiece& arrowPiece = across.runs()[i].pieces[0];
        EXPECT_EQ(across.runs()[i].x, 1);
        EXPECT_TRUE(arrowPiece.points.empty());
        EXPECT_FALSE(arrowPiece.pixelArrow.empty);
        EXPECT_TRUE(arrowPiece.arrow.empty);
        EXPECT_NEAR(arrowPiece.pixelArrow.tip.x, 0.05 * 256, 1e-6);
    }
    // Only the arrow runs follow the one run with points, which comes last.
    EXPECT_EQ(tilesOf(across.joinedRuns()),
              (std::vector<std::pair<int, int>>{{1, 0}, {1, 0}, {0, 0}}));
    across.distributeRuns();
    ASSERT_EQ(across.tiles().size(), 2u);
    // Both arrow runs land on the eastern tile as separate pieces.
    EXPECT_EQ(std::next(across.tiles().begin())->second.pieces.size(), 2u);
}

}  // namespace
