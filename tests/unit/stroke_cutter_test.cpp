#include "zoom/stroke_cutter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "zoom/level_pipeline.h"
#include "zoom/web_mercator.h"

using GWebMercator::GWMCalculus;
using testing_support::makeJam;
using testing_support::mapOf;
using Cutter = GGeographicZoom::GStrokeCutter<GWMCalculus>;
using JamGeometry::GZoomScales;

namespace {

// Messages without their time lines (the C library's ctime text, 24 characters), which
// change when two cuts straddle a second.
std::string withoutTimes(const std::string& messages) {
    std::string kept;
    std::size_t from = 0;
    while (from < messages.size()) {
        std::size_t end = messages.find('\n', from);
        end = end == std::string::npos ? messages.size() : end + 1;
        const std::string line = messages.substr(from, end - from);
        const bool time = line.size() >= 24 && line[3] == ' ' && line[7] == ' ' && line[13] == ':' &&
                          line[16] == ':' && line[19] == ' ';
        if (!time) kept += line;
        from = end;
    }
    return kept;
}

// The message of a level's failure.
std::string failureText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    }
}

const GZoomScales zoom13 = GZoomScales::of<GWMCalculus>(13);  // 4 px lines

// The metres of a pixel position on the whole zoom-13 grid (x from the antimeridian, y
// from the north).
std::pair<double, double> at(double worldX, double worldY) {
    return {worldX * zoom13.metresPerPixel - GWMCalculus::halfWorld,
            GWMCalculus::halfWorld - worldY * zoom13.metresPerPixel};
}

std::vector<std::pair<int, int>> keysOf(const GTileMap& tiles) {
    std::vector<std::pair<int, int>> keys;
    for (const auto& entry : tiles) keys.push_back(entry.first);
    return keys;
}

TEST(StrokeCutter, ATileGetsASegmentWhenItsStrokeReachesIt) {
    struct Case {
        double y;  // of a horizontal segment in tile row 10, from x 2600 to 2700 (column 10)
        std::vector<std::pair<int, int>> tiles;
    };
    const Case cases[] = {
        {2688, {{10, 10}}},             // the middle of the tile
        {2558.5, {{10, 9}, {10, 10}}},  // 1.5 px below the edge: the 2 px half-width crosses it
        {2562.5, {{10, 10}}},           // 2.5 px below: stays inside
        {2562, {{10, 10}}},             // exactly 2 px: the stroke only touches the edge
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.y);
        const GTileMap tiles =
            Cutter(zoom13).cutAll(mapOf({makeJam(0, "r", {at(2600, c.y), at(2700, c.y)})}));
        EXPECT_EQ(keysOf(tiles), c.tiles);
    }
}

TEST(StrokeCutter, PiecesFollowTheLineAndComeBackAsNewPieces) {
    // In tile (10, 10), out into (11, 10) for a segment that does not reach back, and back.
    const GTileMap tiles =
        Cutter(zoom13).cutAll(mapOf({makeJam(0, "r",
                                             {at(2600, 2650), at(2650, 2650), at(2700, 2650),
                                              at(2900, 2650), at(2900, 2800), at(2650, 2800)})}));
    ASSERT_EQ(keysOf(tiles), (std::vector<std::pair<int, int>>{{10, 10}, {11, 10}}));
    const GTile& first = tiles.begin()->second;
    ASSERT_EQ(first.pieces.size(), 2u);
    EXPECT_EQ(first.pieces[0].pixelPoints.size(), 4u);  // three segments in a row
    EXPECT_EQ(first.pieces[1].pixelPoints.size(), 2u);  // the way back
    EXPECT_NEAR(first.pieces[0].pixelPoints[0].x, 2600 - 2560, 1e-6);
    EXPECT_NEAR(first.pieces[0].pixelPoints[0].y, 2650 - 2560, 1e-6);
    EXPECT_EQ(first.pieces[0].centiPixelPoints[0].x, 4000);
    EXPECT_EQ(first.pieces[0].centiPixelPoints[0].y, 9000);
    EXPECT_EQ(std::next(tiles.begin())->second.pieces.size(), 1u);
}

TEST(StrokeCutter, ALongDiagonalGetsOnlyTheTilesItCrosses) {
    // Across 200 x 200 tiles: the rectangle has 40,000; the line crosses about 400.
    const GTileMap tiles = Cutter(zoom13).cutAll(
        mapOf({makeJam(0, "r", {at(1000.5, 1000.25), at(52200.75, 52100.5)})}));
    EXPECT_GT(tiles.size(), 390u);
    EXPECT_LT(tiles.size(), 1300u);
    for (const auto& entry : tiles) {
        ASSERT_EQ(entry.second.pieces.size(), 1u);
        EXPECT_EQ(entry.second.pieces[0].pixelPoints.size(), 2u);
    }
}

TEST(StrokeCutter, OnePointJamsDrawNothingAndColumnsWrap) {
    GJam crossing = makeJam(1, "r", {at(8192 * 256 - 20, 3000), at(8192 * 256 + 20, 3000)});
    const GTileMap tiles =
        Cutter(zoom13).cutAll(mapOf({makeJam(0, "r", {at(3000, 3000)}), std::move(crossing)}));
    // The last column (8191) and, past the antimeridian, the first (0).
    EXPECT_EQ(keysOf(tiles), (std::vector<std::pair<int, int>>{{0, 11}, {8191, 11}}));
    const GTilePiece& east = tiles.begin()->second.pieces.at(0);
    EXPECT_NEAR(east.pixelPoints.front().x, -20, 1e-6);
}

TEST(StrokeCutter, ArrowheadsReachTheirTiles) {
    // A line ending 1 px west of a column edge, its arrowhead reaching across it.
    GJam jam = makeJam(0, "r", {at(2400, 2650), at(2559, 2650)});
    jam.arrow.empty = false;
    jam.arrow.tip = GJamPoint(at(2565, 2650).first, at(2565, 2650).second);
    jam.arrow.leftWing = GJamPoint(at(2555, 2645).first, at(2555, 2645).second);
    jam.arrow.rightWing = GJamPoint(at(2555, 2655).first, at(2555, 2655).second);
    jam.arrow.lineEnd = jam.polyline.back();
    const GTileMap tiles = Cutter(zoom13).cutAll(mapOf({jam}));
    ASSERT_EQ(keysOf(tiles), (std::vector<std::pair<int, int>>{{9, 10}, {10, 10}}));
    const GTilePiece& west = tiles.begin()->second.pieces.at(0);
    EXPECT_FALSE(west.pixelArrow.empty);  // on the piece that ends the line
    EXPECT_EQ(west.pixelPoints.size(), 2u);
    const GTile& east = std::next(tiles.begin())->second;
    ASSERT_EQ(east.pieces.size(), 1u);  // the line's cap reaches too: one piece with both
    EXPECT_FALSE(east.pieces[0].pixelArrow.empty);
    EXPECT_NEAR(east.pieces[0].pixelArrow.tip.x, 5, 1e-6);
}

TEST(StrokeCutter, TheTileLimitHolds) {
    const GJamMap jams = mapOf({makeJam(0, "r", {at(1000, 1000), at(6000, 1000)})});
    // Columns 3 to 23 of row 3.
    EXPECT_EQ(Cutter(zoom13, 21).cutAll(jams).size(), 21u);
    try {
        Cutter(zoom13, 20).cutAll(jams);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Too many tiles at zoom 13 (more than 20).");
    }
}

// Every tile and piece of b as in a, in the same order.
void expectSameTiles(const GTileMap& a, const GTileMap& b) {
    ASSERT_EQ(keysOf(a), keysOf(b));
    for (auto left = a.begin(), right = b.begin(); left != a.end(); ++left, ++right) {
        const std::vector<GTilePiece>& p = left->second.pieces;
        const std::vector<GTilePiece>& q = right->second.pieces;
        ASSERT_EQ(p.size(), q.size()) << left->first.first << "," << left->first.second;
        for (std::size_t k = 0; k < p.size(); ++k) {
            EXPECT_EQ(p[k].jam->id, q[k].jam->id);
            ASSERT_EQ(p[k].pixelPoints.size(), q[k].pixelPoints.size());
            for (std::size_t i = 0; i < p[k].pixelPoints.size(); ++i) {
                EXPECT_EQ(p[k].points[i].x, q[k].points[i].x);
                EXPECT_EQ(p[k].pixelPoints[i].x, q[k].pixelPoints[i].x);
                EXPECT_EQ(p[k].pixelPoints[i].y, q[k].pixelPoints[i].y);
                EXPECT_EQ(p[k].centiPixelPoints[i].x, q[k].centiPixelPoints[i].x);
                EXPECT_EQ(p[k].centiPixelPoints[i].y, q[k].centiPixelPoints[i].y);
            }
            EXPECT_EQ(p[k].pixelArrow.empty, q[k].pixelArrow.empty);
            EXPECT_EQ(p[k].pixelArrow.tip.x, q[k].pixelArrow.tip.x);
            EXPECT_EQ(p[k].pixelArrow.leftWing.y, q[k].pixelArrow.leftWing.y);
        }
    }
}

TEST(StrokeCutter, ThreadsCutTheSameTilesAsOne) {
    const GJamMap read =
        testing_support::readJams(testing_support::generatedSnapshot("encoder")).jams;
    for (int zoom : {11, 14, 16}) {
        SCOPED_TRACE(zoom);
        // From zoom 13 the lines end in arrowheads.
        const GJamMap jams = testing_support::transformedLevel(read, zoom);
        const GZoomScales scales = GZoomScales::of<GWMCalculus>(zoom);
        const GTileMap one = Cutter(scales).cutAll(jams);
        ASSERT_GT(one.size(), 1u);
        for (int threads : {2, 3, 7, 16}) {
            SCOPED_TRACE(threads);
            expectSameTiles(one, Cutter(scales).cutAll(jams, threads));
        }
    }
}

TEST(StrokeCutter, ThreadsFailAsOne) {
    // Jams in map order by region; each line crosses 21 tiles of a row of its own.
    auto line = [](const std::string& region, double y) {
        return makeJam(0, region, {at(1000, y), at(6000, y)});
    };
    auto bad = [](const std::string& region) {
        return makeJam(0, region, {at(1000, 1000), at(1e300, 1000)});
    };
    const std::string vertex = "Vertex coordinate out of range.";
    const std::string limit = "Too many tiles at zoom 13 (more than 30).";
    struct Case {
        const char* name;
        std::vector<GJam> jams;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"a bad vertex late",
         {line("a", 1000), line("b", 1000), line("c", 1000), bad("d")},
         vertex},
        {"the limit before a bad vertex",
         {line("a", 1000), line("b", 2000), line("c", 2000), bad("d")},
         limit},
        {"a bad vertex before the limit",
         {bad("a"), line("b", 1000), line("c", 2000), line("d", 3000)},
         vertex},
        // No part alone passes the limit: only the whole level does.
        {"the limit across parts",
         {line("a", 1000), line("b", 1000), line("c", 2000), line("d", 2000)},
         limit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GJamMap jams = mapOf(c.jams);
        for (int threads : {1, 2, 4}) {
            SCOPED_TRACE(threads);
            try {
                Cutter(zoom13, 30).cutAll(jams, threads);
                ADD_FAILURE() << "no failure";
            } catch (const std::exception& e) {
                EXPECT_EQ(e.what(), c.failure);
            }
        }
    }
}

TEST(StrokeCutter, ALevelCutInPartsStraightFromTheJamsIsTheLevel) {
    // Below the arrows the threads offset and cut each jam themselves.
    const GJamMap jams =
        testing_support::readJams(testing_support::generatedSnapshot("encoder")).jams;
    for (int scale : {1, 2}) {
        for (int zoom : {11, 12}) {
            SCOPED_TRACE(zoom);
            const GGeographicZoom::GCutLevel one = GGeographicZoom::cutLevel<GWMCalculus>(
                jams, zoom, GGeographicZoom::DefaultMaximumTiles, scale, 0, 1);
            const GGeographicZoom::GCutLevel parts = GGeographicZoom::cutLevel<GWMCalculus>(
                jams, zoom, GGeographicZoom::DefaultMaximumTiles, scale, 0, 5);
            ASSERT_FALSE(one.failure);
            ASSERT_FALSE(parts.failure);
            ASSERT_GT(one.tiles.size(), 1u);
            expectSameTiles(one.tiles, parts.tiles);
        }
    }
    // Over the limit, the level fails as when one thread cuts it.
    const GGeographicZoom::GCutLevel over =
        GGeographicZoom::cutLevel<GWMCalculus>(jams, 12, 3, 1, 0, 5);
    ASSERT_TRUE(over.failure);
    EXPECT_EQ(failureText(over.failure), "Too many tiles at zoom 12 (more than 3).");
}

TEST(StrokeCutter, AnArrowLevelCutInPartsOfWholeRegionsIsTheLevel) {
    // Dense regions (chains whose successor is within reach draw no arrow) with one-point
    // jams, whose messages must come in map order.
    for (const char* name : {"index-1", "index-4"}) {
        SCOPED_TRACE(name);
        const GJamMap jams = testing_support::readJams(testing_support::generatedSnapshot(name)).jams;
        for (int threads : {2, 3, 16}) {
            const auto starts = GGeographicZoom::regionPartStarts(jams, 2 * threads);
            ASSERT_GE(starts.size(), 2u);
            EXPECT_EQ(starts.front(), jams.begin());
            for (std::size_t k = 1; k < starts.size(); ++k) {
                EXPECT_NE(std::prev(starts[k])->first, starts[k]->first);
            }
        }
        for (int scale : {1, 2}) {
            for (int zoom : {13, 14, 17}) {
                SCOPED_TRACE(zoom);
                const GGeographicZoom::GCutLevel one = GGeographicZoom::cutLevel<GWMCalculus>(
                    jams, zoom, GGeographicZoom::DefaultMaximumTiles, scale, 0, 1);
                ASSERT_FALSE(one.failure);
                ASSERT_GT(one.tiles.size(), 1u);
                EXPECT_NE(one.messages.find("Jam consists of one point."), std::string::npos);
                for (int threads : {2, 16}) {
                    SCOPED_TRACE(threads);
                    GGeographicZoom::GCutLevel parts;
                    ASSERT_TRUE(GGeographicZoom::cutArrowLevelInParts<GWMCalculus>(
                        jams, zoom, GGeographicZoom::DefaultMaximumTiles, scale, 0, threads,
                        parts));
                    expectSameTiles(one.tiles, parts.tiles);
                    EXPECT_EQ(withoutTimes(parts.messages), withoutTimes(one.messages));
                }
            }
        }
    }
    // A bad vertex in a later region, and the limit: the level fails as one thread's does.
    auto line = [](const std::string& region, double y) {
        return makeJam(0, region, {at(1000, y), at(1020, y)});
    };
    const GJamMap bad = mapOf({line("a", 1000), line("b", 2000),
                               makeJam(0, "c", {at(1000, 1000), at(1e300, 1000)}),
                               line("d", 3000)});
    for (const std::size_t maximumTiles : {GGeographicZoom::DefaultMaximumTiles, std::size_t(1)}) {
        const GGeographicZoom::GCutLevel one =
            GGeographicZoom::cutLevel<GWMCalculus>(bad, 13, maximumTiles, 1, 0, 1);
        const GGeographicZoom::GCutLevel parts =
            GGeographicZoom::cutLevel<GWMCalculus>(bad, 13, maximumTiles, 1, 0, 4);
        ASSERT_TRUE(one.failure);
        ASSERT_TRUE(parts.failure);
        EXPECT_EQ(failureText(one.failure), failureText(parts.failure));
    }
}

TEST(StrokeCutter, ALevelFreedByThreadsLetsGoOfEveryRecord) {
    // One tile of more pieces than a thread frees in one run, beside the tiles of a city.
    std::vector<GJam> many;
    for (int k = 0; k < 9000; ++k) {
        many.push_back(makeJam(k, "a", {at(1000, 1000 + k % 50), at(1010, 1000 + k % 50)}));
    }
    const GJamMap crowded = mapOf(std::move(many));
    const GJamMap city =
        testing_support::readJams(testing_support::generatedSnapshot("encoder")).jams;
    for (const GJamMap* jams : {&crowded, &city}) {
        for (int threads : {1, 4}) {
            SCOPED_TRACE(threads);
            GTileMap tiles = Cutter(GZoomScales::of<GWMCalculus>(9)).cutAll(*jams, 1);
            ASSERT_GE(tiles.size(), 1u);
            std::vector<GJamRecord> records;
            for (const auto& entry : tiles) {
                for (const GTilePiece& piece : entry.second.pieces) records.push_back(piece.jam);
            }
            tiles.clear(threads);
            EXPECT_TRUE(tiles.empty());
            // Each record is held by the two lists alone now (a jam's pieces share one record).
            std::vector<GJamRecord> distinct(records);
            std::sort(distinct.begin(), distinct.end());
            distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
            for (const GJamRecord& record : distinct) {
                ASSERT_EQ(static_cast<std::ptrdiff_t>(record.use_count()),
                          std::count(records.begin(), records.end(), record) + 1);
            }
        }
    }
}

TEST(StrokeCutter, APipelineThatCutsEachLevelAtItsTurnByEveryWorkerGivesTheLevelsOfOne) {
    // With no window, the workers wait for each level, so they cut it: in parts straight
    // from the jams below the arrows, and in parts after the arrow pass from zoom 13.
    const GJamMap jams =
        testing_support::readJams(testing_support::generatedSnapshot("encoder")).jams;
    for (const std::size_t maximumTiles : {GGeographicZoom::DefaultMaximumTiles, std::size_t(3)}) {
        GGeographicZoom::GLevelPipeline<GWMCalculus> pipeline(jams, 11, 14, maximumTiles, 1, 0,
                                                              {}, 5);
        for (int zoom = 11; zoom <= 14; ++zoom) {
            SCOPED_TRACE(zoom);
            const GGeographicZoom::GCutLevel one =
                GGeographicZoom::cutLevel<GWMCalculus>(jams, zoom, maximumTiles, 1, 0, 1);
            GGeographicZoom::GCutLevel level = pipeline.next(zoom);
            ASSERT_EQ(bool(level.failure), bool(one.failure));
            EXPECT_EQ(withoutTimes(level.messages), withoutTimes(one.messages));
            if (one.failure) {
                EXPECT_EQ(failureText(level.failure),
                          "Too many tiles at zoom " + std::to_string(zoom) + " (more than 3).");
                continue;
            }
            ASSERT_GT(one.tiles.size(), 1u);
            expectSameTiles(one.tiles, level.tiles);
            pipeline.release(std::move(level.tiles));
        }
    }
}

}  // namespace
