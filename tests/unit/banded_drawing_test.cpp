// A tile drawn in horizontal bands, each band on a full-size surface with only the strokes
// that can reach its rows, gives the bytes of one drawing: on every tile of a generated
// city at several zooms, and on random tiles whose strokes end on band edges and within a
// 256th of a pixel of column boundaries; and the same through the helper processes.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "render/band_processes.h"
#include "render/surface.h"
#include "test_support.h"

namespace {

std::vector<std::uint32_t> wholeDrawing(const GTile& tile, double lineWidth, double arrowWidth,
                                        int side) {
    GCairo::GDraw draw(side);
    draw.setLineWidth(lineWidth);
    draw.setArrowLineWidth(arrowWidth);
    draw.drawPieces(tile);
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(side) * side);
    draw.copyRowsTo(pixels, 0, side);
    return pixels;
}

std::vector<std::uint32_t> bandedDrawing(const GTile& tile, double lineWidth, double arrowWidth,
                                         int side, int bands) {
    GCairo::GDraw draw(side);
    draw.setLineWidth(lineWidth);
    draw.setArrowLineWidth(arrowWidth);
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(side) * side);
    for (int k = 0; k < bands; ++k) {
        const int first = side * k / bands, last = side * (k + 1) / bands;
        draw.drawPiecesInRows(tile, first, last);
        draw.copyRowsTo(pixels, first, last);
        draw.clear();
    }
    return pixels;
}

}  // namespace

TEST(BandedDrawing, GivesTheBytesOfOneDrawingOnEveryTileOfACity) {
    const auto snapshot = testing_support::readJams(testing_support::generatedSnapshot("encoder"));
    int tiles = 0;
    for (int zoom : {9, 10, 11, 12, 13, 15, 17}) {
        const GTileMap map = testing_support::cutLevel(
            testing_support::transformedLevel(snapshot.jams, zoom), zoom);
        const double width = testing_support::scalesAt(zoom).lineWidth;
        for (const auto& entry : map) {
            const auto whole = wholeDrawing(entry.second, width, 1, 256);
            for (int bands : {2, 3, 7, 16}) {
                ASSERT_EQ(bandedDrawing(entry.second, width, 1, 256, bands), whole)
                    << "zoom " << zoom << " tile " << entry.first.first << "_"
                    << entry.first.second << ", " << bands << " bands";
            }
            ++tiles;
        }
    }
    EXPECT_GT(tiles, 100);
}

// Pieces of four random points, some on band edges and a 256th of a pixel off column
// boundaries, every third with a sharp arrowhead whose tip lies on a band edge.
static GTile randomTile(std::mt19937& random, int side) {
    std::uniform_real_distribution<double> anywhere(-12, 268);
    std::uniform_int_distribution<int> edge(0, 16);
    GTile tile(1, 1);
    for (int p = 0; p < 30; ++p) {
        auto record = std::make_shared<GJam>(p);
        record->color = GColor{(p % 3) / 2.0, (p % 5) / 4.0, (p % 2) * 0.5};
        GTilePiece& piece = tile.addPiece(GJamRecord(record));
        for (int k = 0; k < 4; ++k) {
            double x = anywhere(random) * side / 256, y = anywhere(random) * side / 256;
            if (k % 2 == 0) y = side * edge(random) / 16.0;
            if (k == 1) x = std::floor(x) + (random() % 2 ? 1.0 / 256 : -1.0 / 256);
            piece.pixelPoints.push_back({x, y});
        }
        if (p % 3 == 0) {
            // Their miter joins reach furthest.
            piece.pixelArrow.empty = false;
            const double x = anywhere(random) * side / 256;
            const double y = side * edge(random) / 16.0;
            const double angle = std::uniform_real_distribution<double>(0, 6.2832)(random);
            const double length = 6 + random() % 7, half = 0.8 + (random() % 30) / 10.0;
            const double dx = std::cos(angle), dy = std::sin(angle);
            piece.pixelArrow.tip = {x, y};
            piece.pixelArrow.leftWing = {x - length * dx - half * dy, y - length * dy + half * dx};
            piece.pixelArrow.rightWing = {x - length * dx + half * dy, y - length * dy - half * dx};
        }
    }
    return tile;
}

TEST(BandedDrawing, GivesTheBytesOfOneDrawingOnRandomTiles) {
    std::mt19937 random(20261222);
    for (int round = 0; round < 120; ++round) {
        const int side = round % 4 == 0 ? 512 : 256;
        const int bands = 2 + round % 15;
        const GTile tile = randomTile(random, side);
        const double width = 3 + round % 3;
        const double arrowWidth = side == 512 ? 2 : 1;
        ASSERT_EQ(bandedDrawing(tile, width * side / 256, arrowWidth, side, bands),
                  wholeDrawing(tile, width * side / 256, arrowWidth, side))
            << "round " << round << ", " << bands << " bands";
    }
}

// Bands of several tiles in one round, from 2 to 16 a tile, drawn by helper processes and
// this one: each tile's pixels are those of one drawing. Once a helper has ended, a round
// says so (and draws nothing) instead of waiting for it.
TEST(BandedDrawing, HelperProcessesGiveTheBytesOfOneDrawing) {
    auto helpers = GBandProcesses::start(3, 256, 1);
    ASSERT_NE(helpers, nullptr);
    std::mt19937 random(7);
    GCairo::GDraw surface(256);
    surface.setArrowLineWidth(1);
    for (int round = 0; round < 6; ++round) {
        const double width = 3 + round % 3;
        surface.setLineWidth(width);
        std::vector<GTile> tiles;
        for (int k = 0; k < 4; ++k) tiles.push_back(randomTile(random, 256));
        std::vector<const GTile*> pointers;
        std::vector<GBandProcesses::Band> bands;
        for (std::size_t k = 0; k < tiles.size(); ++k) {
            pointers.push_back(&tiles[k]);
            const int count = 2 + static_cast<int>((round * 4 + k) % 15);
            for (int b = 0; b < count; ++b) {
                bands.push_back({&tiles[k], k, 256 * b / count, 256 * (b + 1) / count});
            }
        }
        const std::uint32_t* pixels = helpers->draw(pointers, bands, width, surface);
        ASSERT_NE(pixels, nullptr) << "round " << round;
        for (std::size_t k = 0; k < tiles.size(); ++k) {
            const std::vector<std::uint32_t> drawn(pixels + k * 256 * 256, pixels + (k + 1) * 256 * 256);
            ASSERT_EQ(drawn, wholeDrawing(tiles[k], width, 1, 256)) << "round " << round << " tile " << k;
        }
    }
    ASSERT_FALSE(helpers->helperProcesses().empty());
    ::kill(helpers->helperProcesses().front(), SIGKILL);
    const GTile tile = randomTile(random, 256);
    std::vector<GBandProcesses::Band> bands;
    for (int b = 0; b < 64; ++b) bands.push_back({&tile, 0, 4 * b, 4 * b + 4});
    EXPECT_EQ(helpers->draw({&tile}, bands, 3, surface), nullptr);
}
