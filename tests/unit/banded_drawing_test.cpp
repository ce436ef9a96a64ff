// A tile drawn in blocks (bands of rows, columns, grids of both), each block on a full-size
// surface with only the strokes that can reach it, gives the bytes of one drawing: on every
// tile of a generated city at several zooms, and on random tiles whose strokes end on block
// edges and within a 256th of a pixel of row and column boundaries; and the same through
// the helper processes, which also encode whole tiles as this process would.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "drawing/band_processes.h"
#include "drawing/surface.h"
#include "drawing/tile_blocks.h"
#include "encoding/png_encoder.h"
#include "encoding/png_tiles.h"
#include "test_support.h"

namespace {

std::vector<std::uint32_t> wholeDrawing(const GTile& tile, double lineWidth, double arrowWidth,
                                        int side) {
    GCairo::GDraw draw(side);
    draw.setLineWidth(lineWidth);
    draw.setArrowLineWidth(arrowWidth);
    draw.drawPieces(tile);
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(side) * side);
    draw.copyBlockTo(pixels.data(), {0, side, 0, side});
    return pixels;
}

// The tile drawn block by block, rows x columns of them.
std::vector<std::uint32_t> blockDrawing(const GTile& tile, double lineWidth, double arrowWidth,
                                        int side, int rows, int columns) {
    GCairo::GDraw draw(side);
    draw.setLineWidth(lineWidth);
    draw.setArrowLineWidth(arrowWidth);
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(side) * side);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const GCairo::GPixelBlock block{side * r / rows, side * (r + 1) / rows,
                                            side * c / columns, side * (c + 1) / columns};
            draw.drawPiecesInBlock(tile, block);
            draw.copyBlockTo(pixels.data(), block);
            draw.clear();
        }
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
            for (const auto& grid : {std::make_pair(2, 1), std::make_pair(3, 1), std::make_pair(7, 1),
                                     std::make_pair(16, 1), std::make_pair(2, 2), std::make_pair(1, 7),
                                     std::make_pair(3, 5), std::make_pair(4, 4)}) {
                ASSERT_EQ(blockDrawing(entry.second, width, 1, 256, grid.first, grid.second), whole)
                    << "zoom " << zoom << " tile " << entry.first.first << "_"
                    << entry.first.second << ", " << grid.first << "x" << grid.second << " blocks";
            }
            ++tiles;
        }
    }
    EXPECT_GT(tiles, 100);
}

// Pieces of four random points, some on block edges and a 256th of a pixel off row or
// column boundaries, every third with a sharp arrowhead whose tip lies on a block edge.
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
            if (k == 3) {
                x = side * edge(random) / 16.0;
                y = std::floor(y) + (random() % 2 ? 1.0 / 256 : -1.0 / 256);
            }
            piece.pixelPoints.push_back({x, y});
        }
        if (p % 3 == 0) {
            // Their miter joins reach furthest.
            piece.pixelArrow.empty = false;
            double x = anywhere(random) * side / 256;
            double y = side * edge(random) / 16.0;
            if (p % 2 == 0) std::swap(x, y);  // the tip on a column edge instead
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
        const int rows = 1 + round % 16;
        const int columns = rows == 1 ? 2 + round % 7 : 1 + (round / 16) % 5;
        const GTile tile = randomTile(random, side);
        const double width = 3 + round % 3;
        const double arrowWidth = side == 512 ? 2 : 1;
        ASSERT_EQ(blockDrawing(tile, width * side / 256, arrowWidth, side, rows, columns),
                  wholeDrawing(tile, width * side / 256, arrowWidth, side))
            << "round " << round << ", " << rows << "x" << columns << " blocks";
    }
}

// Bands of several tiles in one round, from 2 to 16 a tile, drawn by helper processes and
// this one: each tile's pixels are those of one drawing. Once a helper has ended, a round
// says so (and draws nothing) instead of waiting for it.
TEST(BandedDrawing, HelperProcessesGiveTheBytesOfOneDrawing) {
    const GPngTiles encoding(false, 256, 1, GCairo::drawingLibraryVersion());
    auto helpers = GBandProcesses::start(3, encoding, 256, 1);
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
                // Bands of rows, and in odd rounds two columns of them.
                const int columns = round % 2 == 0 ? 1 : 2;
                for (int c = 0; c < columns; ++c) {
                    bands.push_back({&tiles[k], k,
                                     {256 * b / count, 256 * (b + 1) / count, 256 * c / columns,
                                      256 * (c + 1) / columns}});
                }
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
    for (int b = 0; b < 64; ++b) bands.push_back({&tile, 0, {4 * b, 4 * b + 4, 0, 256}});
    EXPECT_EQ(helpers->draw({&tile}, bands, 3, surface), nullptr);
}

namespace {

std::string encodedDrawing(const GTile& tile, double lineWidth) {
    GCairo::GDraw draw(256);
    draw.setLineWidth(lineWidth);
    draw.setArrowLineWidth(1);
    draw.drawPieces(tile);
    std::string png;
    EXPECT_TRUE(encodePng(draw.imageSurface, png));
    return png;
}

// Takes every tile of the round on threads, in ascending order as the renderer does, and
// checks each against its own drawing; returns how many came back drawn by the helpers.
int takeAll(GBandProcesses& helpers, const std::vector<const GTile*>& tiles,
            const std::vector<bool>& own, double width, bool skipBlank) {
    std::atomic<std::size_t> next{0};
    std::atomic<int> fromHelpers{0};
    std::vector<std::string> failures(tiles.size());
    auto loop = [&] {
        std::string png;
        for (std::size_t k = next++; k < tiles.size(); k = next++) {
            const GBandProcesses::Drawn drawn = helpers.takeTile(k, png);
            const bool blank = tiles[k]->pieces.empty();
            if (own[k] && drawn != GBandProcesses::Drawn::drawHere) {
                failures[k] = "the renderer's own tile came back drawn";
            } else if (drawn == GBandProcesses::Drawn::blank && !(skipBlank && blank)) {
                failures[k] = "said blank";
            } else if (drawn == GBandProcesses::Drawn::png) {
                if (skipBlank && blank) failures[k] = "a blank tile encoded";
                if (png != encodedDrawing(*tiles[k], width)) failures[k] = "other PNG bytes";
                ++fromHelpers;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(loop);
    for (auto& thread : threads) thread.join();
    for (std::size_t k = 0; k < tiles.size(); ++k) EXPECT_EQ(failures[k], "") << "tile " << k;
    return fromHelpers;
}

// A round of the tiles at one line width, those in own left to the caller.
std::vector<GBandProcesses::RoundTile> wholeTiles(const std::vector<const GTile*>& tiles,
                                                  const std::vector<bool>& own, double width) {
    std::vector<GBandProcesses::RoundTile> round;
    for (std::size_t k = 0; k < tiles.size(); ++k) {
        round.push_back({tiles[k], width, own[k], {}, 0});
    }
    return round;
}

}  // namespace

// Rounds of whole tiles, many more than the ring has slots, some of them the renderer's own,
// some blank: each PNG is the bytes this process would encode, blank tiles are skipped only
// when asked. A round stopped early ends; once the helpers have ended, waiting threads draw
// the rest.
TEST(BandedDrawing, HelperProcessesEncodeWholeTiles) {
    const GPngTiles encoding(false, 256, 1, GCairo::drawingLibraryVersion());
    const GPngTiles skippingBlank(true, 256, 1, GCairo::drawingLibraryVersion());
    auto helpers = GBandProcesses::start(3, encoding, 256, 1);
    auto skippingHelpers = GBandProcesses::start(2, skippingBlank, 256, 1);
    ASSERT_NE(skippingHelpers, nullptr);
    ASSERT_NE(helpers, nullptr);
    std::mt19937 random(11);
    std::vector<GTile> tiles;
    for (int k = 0; k < 150; ++k) tiles.push_back(k % 5 == 0 ? GTile(0, 0) : randomTile(random, 256));
    std::vector<const GTile*> pointers;
    for (const GTile& tile : tiles) pointers.push_back(&tile);
    std::vector<bool> own(tiles.size());
    int owned = 0;
    for (std::size_t k = 3; k < tiles.size(); k += 7) {
        own[k] = true;
        ++owned;
    }
    int blankOfTheirs = 0;
    for (std::size_t k = 0; k < tiles.size(); ++k) blankOfTheirs += !own[k] && tiles[k].pieces.empty();
    for (bool skipBlank : {false, true}) {
        GBandProcesses& round = skipBlank ? *skippingHelpers : *helpers;
        ASSERT_TRUE(round.beginRound(wholeTiles(pointers, own, 4)));
        EXPECT_EQ(takeAll(round, pointers, own, 4, skipBlank),
                  static_cast<int>(tiles.size()) - owned - (skipBlank ? blankOfTheirs : 0));
        round.endTiles();
    }

    const std::vector<bool> none(tiles.size());
    ASSERT_TRUE(helpers->beginRound(wholeTiles(pointers, none, 3)));
    std::string png;
    for (std::size_t k = 0; k < 10; ++k) helpers->takeTile(k, png);
    helpers->endTiles();  // the helpers stop, some waiting for a slot

    ASSERT_TRUE(helpers->beginRound(wholeTiles(pointers, none, 5)));
    for (pid_t helper : helpers->helperProcesses()) ::kill(helper, SIGKILL);
    EXPECT_LT(takeAll(*helpers, pointers, none, 5, false), static_cast<int>(tiles.size()));
    helpers->endTiles();
    EXPECT_FALSE(helpers->beginRound(wholeTiles(pointers, none, 5)));
}

// One round through several groups (the levels of a run), each at its own line width, some
// tiles drawn in blocks whose pixels the caller takes, some the caller's own, some blank,
// many more than the ring has slots: every PNG is this process's encoding at the tile's
// width, every tile drawn in blocks has the pixels of one drawing. With the helpers killed
// during such a round no wait hangs; a round left open ends with the helpers.
TEST(BandedDrawing, RoundsGoThroughGroupsAtTheirOwnLineWidths) {
    const GPngTiles encoding(false, 256, 1, GCairo::drawingLibraryVersion());
    auto helpers = GBandProcesses::start(3, encoding, 256, 1);
    ASSERT_NE(helpers, nullptr);
    std::mt19937 random(31);
    std::vector<GTile> tiles;
    for (int k = 0; k < 90; ++k) {
        tiles.push_back(k % 11 == 0 ? GTile(0, 0) : randomTile(random, 256));
    }
    std::vector<GBandProcesses::RoundTile> round;
    for (std::size_t k = 0; k < tiles.size(); ++k) {
        GBandProcesses::RoundTile tile{
            &tiles[k], 2.0 + static_cast<double>(k / 30), false, {}, k / 30};
        // The middle group has no blocks: its helpers come to it with the first group's width.
        if (k % 7 == 3 && k / 30 != 1) {
            tile.blocks = GCairo::tileBlocks(tiles[k], 2 + static_cast<int>(k % 5), 256);
        }
        tile.own = k % 13 == 5;
        round.push_back(std::move(tile));
    }
    auto takeAll = [&](bool helpersAlive) {
        std::atomic<std::size_t> next{0};
        std::vector<std::string> failures(round.size());
        auto loop = [&] {
            std::string png;
            for (std::size_t k = next++; k < round.size(); k = next++) {
                const GBandProcesses::RoundTile& tile = round[k];
                const GBandProcesses::Drawn drawn = helpers->takeTile(k, png);
                if (!tile.blocks.empty()) {
                    const std::uint32_t* pixels = helpers->takePixels(k);
                    if (drawn != GBandProcesses::Drawn::drawHere) {
                        failures[k] = "a banded tile encoded";
                    }
                    if (pixels == nullptr) {
                        if (helpersAlive) failures[k] = "no pixels";
                    } else if (std::vector<std::uint32_t>(pixels, pixels + 256 * 256) !=
                               wholeDrawing(*tile.tile, tile.lineWidth, 1, 256)) {
                        failures[k] = "other pixels";
                    }
                } else if (tile.own && drawn != GBandProcesses::Drawn::drawHere) {
                    failures[k] = "the renderer's own tile came back drawn";
                } else if (drawn == GBandProcesses::Drawn::png) {
                    if (png != encodedDrawing(*tile.tile, tile.lineWidth)) {
                        failures[k] = "other PNG bytes";
                    }
                } else if (!tile.own && helpersAlive) {
                    failures[k] = "not drawn by the helpers";
                }
            }
        };
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) threads.emplace_back(loop);
        for (auto& thread : threads) thread.join();
        for (std::size_t k = 0; k < round.size(); ++k) EXPECT_EQ(failures[k], "") << "tile " << k;
    };
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_TRUE(helpers->beginRound(round));
        takeAll(true);
        helpers->endTiles();
    }

    ASSERT_TRUE(helpers->beginRound(round));
    std::string png;
    for (std::size_t k = 0; k < 5; ++k) helpers->takeTile(k, png);
    helpers.reset();  // the round still open: the helpers wait for slots, and must end

    helpers = GBandProcesses::start(3, encoding, 256, 1);
    ASSERT_NE(helpers, nullptr);
    ASSERT_TRUE(helpers->beginRound(round));
    for (pid_t helper : helpers->helperProcesses()) ::kill(helper, SIGKILL);
    takeAll(false);
    helpers->endTiles();
    EXPECT_FALSE(helpers->beginRound(round));
}
