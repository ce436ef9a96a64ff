/*
 * Holds compact levels to the tiles they were made from: a tile taken back out must equal the
 * cutter's own, doubles compared by their bits. Jams of a generated snapshot are cut at scales 1
 * and 2, compacted and read back, while small hand-made maps show that merging compacted parts
 * equals compacting the joined maps. A level finds a jam's record through an index from id to
 * table row, so it must be read with the table that index belongs to. Cutting in parts, with
 * merging along the way, is held against one whole cut.
 */
#include "serving/compact_level.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "test_support.h"
#include "zoom/level_pipeline.h"
#include "zoom/mercator.h"
#include "zoom/web_mercator.h"

namespace {

// Compares the bytes, since == would call 0.0 and -0.0 equal and a NaN unequal to itself; that
// would hide or invent a difference between two tiles.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expectSamePixel(const GMercator::GPixelPoint& a, const GMercator::GPixelPoint& b) {
    EXPECT_TRUE(sameBits(a.x, b.x) && sameBits(a.y, b.y)) << a.x << "," << a.y << " against " << b.x
                                                          << "," << b.y;
}

// A made tile against the cut's: every form the server keeps, bit for bit, and the same
// jam's record; the metres and the jam arrow, which only the cutting reads, are left out.
void expectSameTile(const GTile& made, const GTile& cut) {
    EXPECT_EQ(made.x, cut.x);
    EXPECT_EQ(made.y, cut.y);
    EXPECT_TRUE(sameBits(made.metresPerPixel, cut.metresPerPixel));
    EXPECT_TRUE(sameBits(made.metresPerTile, cut.metresPerTile));
    // ASSERT leaves this function at once, which keeps the loop from reading past the shorter
    // list; the caller carries on with its next tile.
    ASSERT_EQ(made.pieces.size(), cut.pieces.size());
    for (std::size_t k = 0; k < cut.pieces.size(); ++k) {
        const GTilePiece& a = made.pieces[k];
        const GTilePiece& b = cut.pieces[k];
        EXPECT_EQ(a.jam->id, b.jam->id);
        EXPECT_EQ(a.jam->from, b.jam->from);
        EXPECT_TRUE(a.points.empty());
        EXPECT_TRUE(a.arrow.empty);
        ASSERT_EQ(a.pixelPoints.size(), b.pixelPoints.size());
        ASSERT_EQ(a.centiPixelPoints.size(), b.centiPixelPoints.size());
        for (std::size_t p = 0; p < b.pixelPoints.size(); ++p) {
            expectSamePixel(a.pixelPoints[p], b.pixelPoints[p]);
            EXPECT_EQ(a.centiPixelPoints[p].x, b.centiPixelPoints[p].x);
            EXPECT_EQ(a.centiPixelPoints[p].y, b.centiPixelPoints[p].y);
        }
        // The three corners are compared even when both arrows are empty, so a made tile must give
        // unused corners the same bits as the cut.
        EXPECT_EQ(a.pixelArrow.empty, b.pixelArrow.empty);
        expectSamePixel(a.pixelArrow.tip, b.pixelArrow.tip);
        expectSamePixel(a.pixelArrow.leftWing, b.pixelArrow.leftWing);
        expectSamePixel(a.pixelArrow.rightWing, b.pixelArrow.rightWing);
    }
}

// The records of the cut's jams, one per id, as a snapshot's table.
GJamTable tableOf(const GTileMap& cut, std::unordered_map<std::int32_t, std::uint32_t>& index) {
    GJamTable table;
    for (const auto& entry : cut) {
        for (const GTilePiece& piece : entry.second.pieces) {
            // emplace reports true just for an id not seen before, and the size is read before the
            // push, so it is the row the record is about to take. Ids met as 7, 9, 7 give rows 0
            // and 1 and a table of two.
            if (index.emplace(piece.jam->id, static_cast<std::uint32_t>(table.size())).second) {
                table.push_back(piece.jam);
            }
        }
    }
    return table;
}

// Compacts a scale 1 cut and takes every tile back out, then checks scale 2 in one of two ways: by
// doubling where the level allows it, otherwise from a second level made of the scale 2 cut. The
// flag is what the grid is expected to allow, not a setting handed to the level.
template <class Calculus>
void expectLevelsMadeAsCut(const GJamMap& jams, bool doubles) {
    // One level below the arrows (cut in parts), two with them.
    for (int zoom : {11, 13, 16}) {
        SCOPED_TRACE(zoom);
        const GGeographicZoom::GCutLevel once = GGeographicZoom::cutLevel<Calculus>(
            jams, zoom, GGeographicZoom::DefaultMaximumTiles, 1, 0, 3);
        const GGeographicZoom::GCutLevel twice = GGeographicZoom::cutLevel<Calculus>(
            jams, zoom, GGeographicZoom::DefaultMaximumTiles, 2, 0, 3);
        ASSERT_FALSE(once.failure);
        ASSERT_FALSE(twice.failure);
        ASSERT_GT(once.tiles.size(), 1u);
        std::unordered_map<std::int32_t, std::uint32_t> index;
        const GJamTable table = tableOf(once.tiles, index);
        const GCompactLevel level = GCompactLevel::of<Calculus>(once.tiles, zoom, index, true);
        EXPECT_EQ(level.doubles(), doubles);
        ASSERT_EQ(level.size(), once.tiles.size());
        std::size_t arrows = 0;
        std::size_t k = 0;
        for (const auto& entry : once.tiles) {
            // A tile's position in the level is its place in the map's own order, so find must
            // return the count k kept along this walk, and tile(k) is then that same tile.
            ASSERT_EQ(level.find(entry.first.first, entry.first.second), k);
            GTile made(0, 0);
            level.tile(k, table, made);
            expectSameTile(made, entry.second);
            // Counted from the cut, so that the check after the loop proves arrows were really
            // there to be compared.
            for (const GTilePiece& piece : entry.second.pieces) arrows += piece.pixelArrow.empty ? 0 : 1;
            if (level.doubles()) {
                // Scale 2 made from scale 1 is scale 2's own cut.
                const GTile* cut = twice.tiles.find(entry.second.x, entry.second.y);
                ASSERT_NE(cut, nullptr);
                GTile doubled(0, 0);
                level.doubledTile(k, table, doubled);
                expectSameTile(doubled, *cut);
            }
            ++k;
        }
        if (zoom >= 13) {
            EXPECT_GT(arrows, 0u);
        }
        // No grid up to zoom 16 has more than 65536 columns, so this column is absent from the
        // level and none must come back.
        EXPECT_EQ(level.find(1 << 30, 0), GCompactLevel::none);
        if (!level.doubles()) {
            // A level that scale 2 cannot double is cut and kept at scale 2 on its own.
            std::unordered_map<std::int32_t, std::uint32_t> index2;
            const GJamTable table2 = tableOf(twice.tiles, index2);
            const GCompactLevel level2 = GCompactLevel::of<Calculus>(twice.tiles, zoom, index2, false);
            ASSERT_EQ(level2.size(), twice.tiles.size());
            std::size_t j = 0;
            for (const auto& entry : twice.tiles) {
                GTile made(0, 0);
                level2.tile(j++, table2, made);
                expectSameTile(made, entry.second);
            }
        }
    }
}

TEST(CompactLevel, EveryTileIsMadeAsTheCutMadeItAtBothScalesOnBothGrids) {
    const GJamMap jams =
        testing_support::readJams(testing_support::generatedSnapshot("encoder")).jams;
    {
        SCOPED_TRACE("web grid");
        expectLevelsMadeAsCut<GWebMercator::GWMCalculus>(jams, true);
    }
    {
        SCOPED_TRACE("default grid");
        expectLevelsMadeAsCut<GMercator::GMCalculus>(jams, false);
    }
}

// A piece of a small hand-made level: its jam, its pixel points (the record points rounded
// from them, or not), its metres (one a pixel, or fewer: a level scale 2 cannot double) and
// an arrowhead or none.
struct PieceSpec {
    // A position in the records passed to mapOf, not a jam id.
    int jam;
    std::vector<std::pair<double, double>> pixels;
    bool rounded = true;
    bool metres = true;
    bool arrow = false;
};
struct TileSpec {
    int x;
    int y;
    std::vector<PieceSpec> pieces;
};
using PartSpec = std::vector<TileSpec>;

GTileMap mapOf(const PartSpec& part, const std::vector<GJamRecord>& records) {
    GTileMap map;
    for (const TileSpec& spec : part) {
        GTile tile(1000, 4);
        tile.x = spec.x;
        tile.y = spec.y;
        for (const PieceSpec& made : spec.pieces) {
            GTilePiece& piece = tile.addPiece(records[static_cast<std::size_t>(made.jam)]);
            for (const auto& xy : made.pixels) {
                const GMercator::GPixelPoint pixel{xy.first, xy.second};
                piece.pixelPoints.push_back(pixel);
                GMercator::GCentiPixelPoint centi = GWebMercator::GWMCalculus::centiPixelOf(pixel);
                if (!made.rounded) centi.x += 7;
                piece.centiPixelPoints.push_back(centi);
                // Four metres a pixel with y turned over, as rows count downwards: pixel (3.5, 4)
                // becomes (14, -16). Without these the piece has fewer metres than pixels, which
                // is what stops the level from being doubled.
                if (made.metres) piece.points.emplace_back(xy.first * 4, -xy.second * 4);
            }
            if (made.arrow) {
                piece.pixelArrow.empty = false;
                // The tip hangs on the first pixel, so a piece with an arrow needs at least one: a
                // first x of 0.5 puts the tip at 3.5, 1.
                piece.pixelArrow.tip = GMercator::GPixelPoint{made.pixels[0].first + 3, 1};
                piece.pixelArrow.leftWing = GMercator::GPixelPoint{2, 2};
                piece.pixelArrow.rightWing = GMercator::GPixelPoint{3, 5};
            }
        }
        map.insert(std::move(tile));
    }
    return map;
}

void expectSameLevel(const GCompactLevel& merged, const GCompactLevel& whole,
                     const GJamTable& table) {
    ASSERT_EQ(merged.size(), whole.size());
    EXPECT_EQ(merged.doubles(), whole.doubles());
    for (std::size_t k = 0; k < whole.size(); ++k) {
        GTile a(0, 0);
        GTile b(0, 0);
        merged.tile(k, table, a);
        whole.tile(k, table, b);
        expectSameTile(a, b);
        if (whole.doubles()) {
            merged.doubledTile(k, table, a);
            whole.doubledTile(k, table, b);
            expectSameTile(a, b);
        }
    }
}

// Parts compacted one by one and merged give the level compacted from their maps appended:
// a tile in several parts keeps the earlier part's pieces first.
TEST(CompactLevel, MergedPartsAreTheLevelOfTheirMapsAppended) {
    // Fields follow in the order jam, pixels, rounded, metres, arrow: kept turns rounding off,
    // flat leaves out the metres, arrowed spells out both defaults to reach the arrow.
    const PieceSpec a{0, {{1, 2}, {3.5, 4}}};
    const PieceSpec b{1, {{5, 6}, {7, 8.25}, {9, 1}}};
    const PieceSpec kept{2, {{2, 2}, {4, 4}}, false};
    const PieceSpec flat{3, {{1, 1}, {6, 6}}, true, false};
    const PieceSpec arrowed{4, {{0.5, 3}, {2, 9}}, true, true, true};
    // Read a case as parts, each a list of tiles written x, y, pieces. In the three-part case tile
    // 3, 4 is in every part and must end with the pieces a, b, arrowed, a.
    const std::vector<std::pair<const char*, std::vector<PartSpec>>> cases = {
        {"a tile in two parts", {{{3, 4, {a}}}, {{3, 4, {b}}}}},
        {"a tile in three parts, others between",
         {{{1, 1, {b}}, {3, 4, {a}}},
          {{2, 9, {a}}, {3, 4, {b, arrowed}}},
          {{3, 4, {a}}, {5, 0, {b}}}}},
        {"a later part's tile first in map order",
         {{{7, 7, {a}}}, {{0, 0, {b}}, {7, 7, {arrowed}}}}},
        {"record points kept in one part only", {{{1, 2, {a}}}, {{1, 2, {kept}}, {4, 4, {b}}}}},
        {"a part scale 2 cannot double", {{{1, 2, {a}}}, {{1, 3, {flat}}}}},
        {"an empty part between", {{{1, 2, {a}}}, {}, {{1, 2, {b}}}}},
        {"one part", {{{1, 2, {a, b}}, {2, 2, {arrowed}}}}},
    };
    std::vector<GJamRecord> records;
    std::unordered_map<std::int32_t, std::uint32_t> index;
    // Ids run from 100 to 104 and rows from 0 to 4, so an id taken for a row, or the reverse,
    // cannot pass unnoticed.
    for (int id = 0; id < 5; ++id) {
        GJam jam(100 + id);
        jam.from = "from " + std::to_string(id);
        records.push_back(std::make_shared<const GJam>(jam));
        index.emplace(100 + id, static_cast<std::uint32_t>(id));
    }
    const GJamTable table(records.begin(), records.end());
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.first);
        std::vector<GTileMap> maps;
        std::vector<GCompactLevel> parts;
        for (const PartSpec& part : testCase.second) {
            parts.push_back(GCompactLevel::of<GWebMercator::GWMCalculus>(mapOf(part, records), 12,
                                                                         index, true));
            maps.push_back(mapOf(part, records));
        }
        const GTileMap appended = GTileMap::joined(std::move(maps));
        const GCompactLevel whole =
            GCompactLevel::of<GWebMercator::GWMCalculus>(appended, 12, index, true);
        const GCompactLevel merged = GCompactLevel::merge(std::move(parts));
        expectSameLevel(merged, whole, table);
        // Equal tiles would not show storage that merging left over or kept twice; the size does.
        EXPECT_EQ(merged.bytes(), whole.bytes());
    }
}

// A level cut in parts on the web grid, each part compacted and the parts merged a few at a
// time (as the server folds them), is the level cut whole; the jams, transformed in place
// for the arrows, are given back as they were.
TEST(CompactLevel, ALevelCutInPartsIsTheLevelCutWhole) {
    using Calculus = GWebMercator::GWMCalculus;
    GJamMap jams = testing_support::readJams(testing_support::generatedSnapshot("encoder")).jams;
    // The copy is made before the first cut, and the same jams go through every round, so harm
    // done by one cut shows at the end of its own round.
    const GJamMap before = jams;
    for (int zoom : {11, 13, 16}) {
        for (std::size_t partCount : {std::size_t{1}, std::size_t{7}, std::size_t{40}}) {
            SCOPED_TRACE(std::to_string(zoom) + " in " + std::to_string(partCount));
            const GGeographicZoom::GCutLevel cut = GGeographicZoom::cutLevel<Calculus>(
                jams, zoom, GGeographicZoom::DefaultMaximumTiles, 1, 0, 3);
            ASSERT_FALSE(cut.failure);
            std::unordered_map<std::int32_t, std::uint32_t> index;
            const GJamTable table = tableOf(cut.tiles, index);
            const GCompactLevel whole = GCompactLevel::of<Calculus>(cut.tiles, zoom, index, true);
            std::vector<GCompactLevel> parts;
            std::vector<std::size_t> order;
            std::string messages;
            // The first callback compacts the tiles of a part, the second collects the results.
            // Nothing locks the order or the list of parts, so the second relies on being called
            // for one part at a time.
            const bool made = GGeographicZoom::cutLevelInParts<Calculus>(
                jams, zoom, GGeographicZoom::DefaultMaximumTiles, 1, 0, 3, partCount,
                [&](GTileMap&& tiles) {
                    return GCompactLevel::of<Calculus>(tiles, zoom, index, true);
                },
                [&](std::size_t k, GCompactLevel&& part) {
                    order.push_back(k);
                    parts.push_back(std::move(part));
                    // Three levels are folded into one, after which two more fill the list again:
                    // of seven parts handed over, folds follow the third, the fifth and the
                    // seventh, and one level is left.
                    if (parts.size() == 3) {
                        GCompactLevel folded = GCompactLevel::merge(std::move(parts));
                        // A moved-from vector has no promised content; clear gives it a known one
                        // before the push.
                        parts.clear();
                        parts.push_back(std::move(folded));
                    }
                    return true;
                },
                messages);
            ASSERT_TRUE(made);
            // Merging puts earlier parts' pieces first, so parts appended out of turn would change
            // the order of pieces in a shared tile.
            for (std::size_t k = 0; k < order.size(); ++k) EXPECT_EQ(order[k], k);
            EXPECT_EQ(messages, cut.messages);
            expectSameLevel(GCompactLevel::merge(std::move(parts)), whole, table);
            ASSERT_EQ(jams.size(), before.size());
            auto was = before.begin();
            for (const auto& entry : jams) {
                ASSERT_EQ(entry.second.polyline.size(), was->second.polyline.size());
                for (std::size_t p = 0; p < entry.second.polyline.size(); ++p) {
                    EXPECT_TRUE(sameBits(entry.second.polyline[p].x, was->second.polyline[p].x));
                    EXPECT_TRUE(sameBits(entry.second.polyline[p].y, was->second.polyline[p].y));
                }
                EXPECT_EQ(entry.second.arrow.empty, was->second.arrow.empty);
                ++was;
            }
        }
    }
    // A part over the limit of tiles leaves the level to the whole cut.
    std::string messages;
    EXPECT_FALSE(GGeographicZoom::cutLevelInParts<Calculus>(
        jams, 16, 2, 1, 0, 3, 4, [](GTileMap&& tiles) { return std::move(tiles); },
        [](std::size_t, GTileMap&&) { return true; }, messages));
}

}  // namespace
