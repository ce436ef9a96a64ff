// How many helper processes draw a server's requested tiles, and that every tile, small or
// drawn in blocks by the band helpers, comes out as the bytes of one drawing in one thread.
#include "serving/tile_maker.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// A tile of side pixels with pieces of points each (segments: pieces * (points - 1)).
GTile crowdedTile(std::mt19937& random, int side, int pieces, int points) {
    std::uniform_real_distribution<double> anywhere(-10, side + 10);
    std::uniform_real_distribution<double> step(-12, 12);
    GTile tile(3, 5);
    for (int p = 0; p < pieces; ++p) {
        auto record = std::make_shared<GJam>(p);
        record->color = GColor{(p % 3) / 2.0, (p % 5) / 4.0, (p % 2) * 0.5};
        if (p % 4 == 1) record->color.alpha = 0.5;
        GTilePiece& piece = tile.addPiece(GJamRecord(record));
        double x = anywhere(random), y = anywhere(random);
        for (int k = 0; k < points; ++k) {
            piece.pixelPoints.push_back({x, y});
            x += step(random);
            y += step(random);
        }
        if (p % 3 == 0) {
            piece.pixelArrow.empty = false;
            piece.pixelArrow.tip = {x, y};
            piece.pixelArrow.leftWing = {x - 8, y - 3};
            piece.pixelArrow.rightWing = {x - 8, y + 3};
        }
    }
    return tile;
}

}  // namespace

TEST(TileMaker, HelpersAndBlocksGiveTheBytesOfOneThread) {
    // Below the blocks' threshold, just above it, and far above it (also past the threads'
    // own threshold), at both scales, from several threads at once.
    struct Case {
        std::size_t kind;  // row of tileKindTable: PNG at scale 1 or 2
        int pieces;
        int points;
        double lineWidth;
    };
    const Case cases[] = {
        {0, 20, 10, 3}, {0, 50, 61, 4}, {0, 400, 101, 2.5}, {2, 60, 51, 6}, {2, 300, 121, 5},
    };
    std::mt19937 random(7);
    std::vector<GTile> tiles;
    for (const Case& c : cases) {
        tiles.push_back(crowdedTile(random, 256 * tileKindTable[c.kind].scale, c.pieces, c.points));
    }
    GTileMaker alone(1, true, nullptr, false);
    std::vector<std::string> expected;
    for (std::size_t k = 0; k < tiles.size(); ++k) {
        expected.push_back(
            alone.make(tileKindTable[cases[k].kind], 9, cases[k].lineWidth, tiles[k]).image);
        ASSERT_FALSE(expected.back().empty()) << k;
    }
    GTileMaker maker(4, true, nullptr, true);
    std::vector<std::thread> threads;
    std::vector<std::string> made(tiles.size() * 3);
    for (std::size_t t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t k = 0; k < tiles.size(); ++k) {
                const std::size_t at = (k + t) % tiles.size();
                made[t * tiles.size() + at] =
                    maker.make(tileKindTable[cases[at].kind], 9, cases[at].lineWidth, tiles[at])
                        .image;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t k = 0; k < made.size(); ++k) {
        EXPECT_EQ(made[k], expected[k % tiles.size()])
            << "tile " << k % tiles.size() << ", thread " << k / tiles.size();
    }
}

TEST(RequestHelpers, OneARendererWithinTwoThirdsOfTheHardware) {
    struct Case {
        int renderers;
        unsigned hardware;
        int helpers;
    };
    const Case cases[] = {
        {4, 15, 4},      // fewer renderers than the share: one each
        {15, 15, 10},    // every hardware thread: two thirds
        {10, 15, 10},    // exactly the share
        {32, 15, 10},    // more renderers than hardware threads
        {1, 1, 1},       // one hardware thread: still one helper
        {2, 2, 1},       // two thirds of two, rounded down
        {8, 0, 8},       // hardware unknown: one a renderer
        {200, 256, 64},  // at most 64
        {200, 0, 64},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(requestHelpersFor(c.renderers, c.hardware), c.helpers)
            << c.renderers << " renderers, " << c.hardware << " hardware threads";
    }
}
