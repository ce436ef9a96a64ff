// How many helper processes draw a server's requested tiles.
#include <gtest/gtest.h>

#include "serving/tile_maker.h"

TEST(RequestHelpers, OneARendererWithinTwoThirdsOfTheHardware) {
    struct Case {
        int renderers;
        unsigned hardware;
        int helpers;
    };
    const Case cases[] = {
        {4, 15, 4},     // fewer renderers than the share: one each
        {15, 15, 10},   // every hardware thread: two thirds
        {10, 15, 10},   // exactly the share
        {32, 15, 10},   // more renderers than hardware threads
        {1, 1, 1},      // one hardware thread: still one helper
        {2, 2, 1},      // two thirds of two, rounded down
        {8, 0, 8},      // hardware unknown: one a renderer
        {200, 256, 64}, // at most 64
        {200, 0, 64},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(requestHelpersFor(c.renderers, c.hardware), c.helpers)
            << c.renderers << " renderers, " << c.hardware << " hardware threads";
    }
}
