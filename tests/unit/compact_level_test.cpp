#include "serving/compact_level.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

#include "test_support.h"
#include "zoom/level_pipeline.h"
#include "zoom/mercator.h"
#include "zoom/web_mercator.h"

namespace {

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
            if (index.emplace(piece.jam->id, static_cast<std::uint32_t>(table.size())).second) {
                table.push_back(piece.jam);
            }
        }
    }
    return table;
}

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
            ASSERT_EQ(level.find(entry.first.first, entry.first.second), k);
            GTile made(0, 0);
            level.tile(k, table, made);
            expectSameTile(made, entry.second);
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

}  // namespace
