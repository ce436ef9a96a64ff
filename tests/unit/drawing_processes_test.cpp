// The helper processes that draw requested tiles: from many threads at once, tiles of two
// kinds (side 256 and 512) at several line widths, blank ones among them, come back as
// the PNG bytes this process draws and encodes, or blank; a tile too large for a slot, and
// every tile once the helpers have ended, is left to the caller, and no caller hangs.
#include "drawing/drawing_processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "drawing/surface.h"
#include "encoding/png_tiles.h"

namespace {

// Makes pieces with points up to 10 pixels outside the tile on each side, so strokes also cross
// its border. The generator is taken by reference and moves on, so the order of calls decides what
// each tile holds.
GTile randomTile(std::mt19937& random, int side, int pieces, int points) {
    std::uniform_real_distribution<double> anywhere(-10, side + 10);
    GTile tile(1, 1);
    for (int p = 0; p < pieces; ++p) {
        auto record = std::make_shared<GJam>(p);
        // The remainders give a mix of colours: piece 4 gets 0.5, 1 and 0. Pieces 1, 5, 9 and so
        // on are half transparent, so what lies beneath them, and hence the drawing order, shows
        // in the bytes.
        record->color = GColor{(p % 3) / 2.0, (p % 5) / 4.0, (p % 2) * 0.5};
        if (p % 4 == 1) record->color.alpha = 0.5;
        GTilePiece& piece = tile.addPiece(GJamRecord(record));
        for (int k = 0; k < points; ++k)
            piece.pixelPoints.push_back({anywhere(random), anywhere(random)});
        if (p % 3 == 0) {
            const double x = anywhere(random), y = anywhere(random);
            piece.pixelArrow.empty = false;
            piece.pixelArrow.tip = {x, y};
            piece.pixelArrow.leftWing = {x - 8, y - 3};
            piece.pixelArrow.rightWing = {x - 8, y + 3};
        }
    }
    return tile;
}

// One tile to draw; kind is the position in the list given to start, from which side and arrow
// width follow.
struct Case {
    std::size_t kind;
    GTile tile;
    double lineWidth;
};

// What the renderer draws and encodes in this process.
GDrawingProcesses::Drawn drawnHere(const GTileEncoding& encoding, int side, double arrowWidth,
                                   const Case& one, std::string& png) {
    GCairo::GDraw draw(side);
    draw.setArrowLineWidth(arrowWidth);
    draw.setLineWidth(one.lineWidth);
    draw.drawPieces(one.tile);
    const GTileEncoding::Result result = encoding.encodePixels(draw.pixels(), png);
    EXPECT_NE(result, GTileEncoding::Result::failed);
    return result == GTileEncoding::Result::nothing ? GDrawingProcesses::Drawn::blank
                                                    : GDrawingProcesses::Drawn::png;
}

}  // namespace

TEST(DrawingProcesses, ThreadsGetTheBytesOfTheirOwnDrawingOrBlank) {
    // The kinds hold pointers to these encoders, which are declared before the helpers and so
    // outlive them.
    const GPngTiles once(true, 256, 1, GCairo::drawingLibraryVersion());
    const GPngTiles twice(true, 512, 2, GCairo::drawingLibraryVersion());
    const std::vector<GDrawingProcesses::Kind> kinds{{&once, 256, 1, {}}, {&twice, 512, 2, {}}};
    auto helpers = GDrawingProcesses::start(3, 4, kinds);
    ASSERT_NE(helpers, nullptr);
    EXPECT_EQ(helpers->helperProcesses().size(), 3u);

    std::mt19937 random(7);
    std::vector<Case> cases;
    for (int k = 0; k < 120; ++k) {
        // Every third tile is of the larger kind. Tile 5, for one, has side 512, six pieces of two
        // points and a line width of (2 + 1) * 512 / 256 = 6.
        const std::size_t kind = k % 3 == 2 ? 1 : 0;
        const int side = kind == 1 ? 512 : 256;
        // Every seventh has no piece: blank.
        cases.push_back(
            Case{kind, k % 7 == 0 ? GTile(0, 0) : randomTile(random, side, 1 + k % 9, 2 + k % 5),
                 (2.0 + k % 4) * side / 256});
    }
    std::vector<std::string> expected(cases.size());
    std::vector<GDrawingProcesses::Drawn> expectedDrawn(cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const bool big = cases[k].kind == 1;
        expectedDrawn[k] =
            drawnHere(big ? twice : once, big ? 512 : 256, big ? 2 : 1, cases[k], expected[k]);
    }
    std::vector<std::string> failures(cases.size());
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 8; ++t) {
        // Thread t takes tiles t, t + 8, t + 16 and so on. No two threads write the same element
        // of failures, so it needs no lock, and the checks wait until all have joined.
        threads.emplace_back([&, t] {
            std::string png;
            for (std::size_t k = t; k < cases.size(); k += 8) {
                const GDrawingProcesses::Drawn drawn =
                    helpers->draw(cases[k].kind, cases[k].tile, cases[k].lineWidth, png);
                if (drawn != expectedDrawn[k]) {
                    failures[k] = "drawn otherwise";
                } else if (drawn == GDrawingProcesses::Drawn::png && png != expected[k]) {
                    failures[k] = "other PNG bytes";
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t k = 0; k < cases.size(); ++k) EXPECT_EQ(failures[k], "") << "tile " << k;
    EXPECT_GT(
        std::count(expectedDrawn.begin(), expectedDrawn.end(), GDrawingProcesses::Drawn::blank),
        10);
}

TEST(DrawingProcesses, ALargeTileAndEveryTileOnceTheHelpersEndedAreLeftToTheCaller) {
    const GPngTiles encoding(false, 256, 1, GCairo::drawingLibraryVersion());
    auto helpers = GDrawingProcesses::start(2, 3, {{&encoding, 256, 1, {}}});
    ASSERT_NE(helpers, nullptr);
    std::mt19937 random(3);
    const GTile small = randomTile(random, 256, 5, 4);
    // Ten pieces of 20000 points at two doubles each come to 3.2 million bytes.
    const GTile large = randomTile(random, 256, 10, 20000);  // 3 MB of strokes
    std::string png;
    // The small tile drawn first shows that the helpers work, so the refusals after it come from
    // the size and the kind.
    EXPECT_EQ(helpers->draw(0, small, 3, png), GDrawingProcesses::Drawn::png);
    EXPECT_EQ(helpers->draw(0, large, 3, png), GDrawingProcesses::Drawn::drawHere);
    EXPECT_EQ(helpers->draw(1, small, 3, png), GDrawingProcesses::Drawn::drawHere);  // no such kind

    for (pid_t helper : helpers->helperProcesses()) ::kill(helper, SIGKILL);
    // Callers find them gone instead of waiting for ever, and every tile is theirs then.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The answers are not looked at: the point is that each call returns, as a hanging one
        // would hold up the join below.
        threads.emplace_back([&] {
            std::string mine;
            for (int k = 0; k < 20; ++k) helpers->draw(0, small, 3, mine);
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(helpers->draw(0, small, 3, png), GDrawingProcesses::Drawn::drawHere);
}

TEST(DrawingProcesses, HelpersRunBelowTheirParent) {
    const GPngTiles once(true, 256, 1, GCairo::drawingLibraryVersion());
    auto helpers = GDrawingProcesses::start(1, 1, {{&once, 256, 1, {}}});
    ASSERT_NE(helpers, nullptr);
    // A tile drawn: the helper is in its loop, past lowering its priority.
    std::mt19937 random(3);
    std::string png;
    EXPECT_EQ(helpers->draw(0, randomTile(random, 256, 2, 3), 2.0, png),
              GDrawingProcesses::Drawn::png);
    // getpriority may return -1 as a real value, so errno alone tells a failure and has to be zero
    // before the call. The assertion between the calls shows that it still is for the second.
    errno = 0;
    const int parent = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    const int helper = ::getpriority(PRIO_PROCESS, helpers->helperProcesses().front());
    ASSERT_EQ(errno, 0);
    // A higher nice value means a lower priority, and 19 is the top: a parent at 0 has helpers at
    // 10, one at 12 has them at 19, not 22.
    EXPECT_EQ(helper, std::min(parent + 10, 19));
}
