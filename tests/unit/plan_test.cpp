/*
 * Checks how a GPlan filled with options is refused or made ready for a run. The refusal functions
 * return the message for the user, or an empty text when the plan is accepted. The serving check
 * and the prepare functions also write their results back into the plan, so the tests call them
 * first and read the derived fields afterwards. Each test builds its own plans in memory; just the
 * driving side test needs a file.
 */
#include "plan/plan.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "test_support.h"

namespace {

TEST(Plan, BatchRefusalsTakeTheOptionsTogether) {
    struct Case {
        const char* what;
        // Changes only the options the case is about; the rest keep the defaults of a fresh plan,
        // so one case cannot affect the next.
        std::function<void(GPlan&)> set;
        std::string expected;
    };
    const Case cases[] = {
        {"defaults", [](GPlan&) {}, ""},
        {"wait alone", [](GPlan& p) { p.wait = true; }, "--wait needs --sync or an archive --format"},
        {"wait with an archive",
         [](GPlan& p) {
             p.wait = true;
             // Archives are refused on the default grid, as a later case shows, so the web grid is
             // needed for this plan to pass.
             p.grid = GGrid::web;
             p.container = GContainer::mbtiles;
         },
         ""},
        {"attribution", [](GPlan& p) { p.attribution = "\xFF"; }, "--attribution must be UTF-8 text"},
        {"public url", [](GPlan& p) { p.publicUrl = "ftp://x"; },
         "--public-url must be an absolute http:// or https:// URL"},
        {"public url with a query", [](GPlan& p) { p.publicUrl = "https://tiles.example.org/?k=1"; },
         "--public-url must have no query or fragment (\"?\", \"#\"): the tile paths are added "
         "at its end"},
        {"changes without sync", [](GPlan& p) { p.changes = true; },
         "--changes needs --sync (the feed follows the updates of one tree)"},
        {"changes-keep alone", [](GPlan& p) { p.changesKeepGiven = true; }, "--changes-keep needs --changes"},
        {"mvt on the default grid", [](GPlan& p) { p.tiles = GTileFormat::mvt; }, "--tiles mvt needs --grid 3857"},
        {"mvt at scale 2",
         [](GPlan& p) {
             p.tiles = GTileFormat::mvt;
             // Vector tiles are refused on the default grid as well; choosing the web grid leaves
             // the scale as the only fault.
             p.grid = GGrid::web;
             p.scale = 2;
         },
         "--tiles mvt has no pixel scale (vector tiles are drawn by the client)"},
        {"archive on the default grid", [](GPlan& p) { p.container = GContainer::pmtiles; },
         "--format pmtiles needs --grid 3857 (its clients assume the web grid)"},
        {"archive with expired",
         [](GPlan& p) {
             p.container = GContainer::mbtiles;
             // Set so that the message is about the expired file and not about the grid.
             p.grid = GGrid::web;
             p.expiredFile = "x";
         },
         "--expired updates a tile tree; it does not go with --format mbtiles (each run writes a "
         "whole new archive)"},
    };
    for (const Case& c : cases) {
        GPlan plan;
        plan.given = true;
        c.set(plan);
        EXPECT_EQ(batchRefusal(plan), c.expected) << c.what;
    }
}

TEST(Plan, ServeRefusalsParseTheZoomRangeAndTrimThePublicUrl) {
    GPlan plan;
    // The range is reversed: its first level lies above its last, so it holds no level.
    plan.zooms = "12-10";
    EXPECT_EQ(serveRefusal(plan), "The zoom range 12-10 serves no level.");
    // The same plan is checked again, so an earlier refusal must not stick to it.
    plan.zooms = "10-12";
    plan.publicUrl = "https://tiles.example.org//";
    EXPECT_EQ(serveRefusal(plan), "");
    // Nothing here sets first and last; they come from parsing "10-12" during the check. Both
    // slashes at the end of the URL are dropped.
    EXPECT_EQ(plan.first, 10);
    EXPECT_EQ(plan.last, 12);
    EXPECT_EQ(plan.publicUrl, "https://tiles.example.org");
}

TEST(Plan, TheDrawingSaysTheSideAndTheReaderTakesIt) {
    // The line ending in CR LF and the blank line are deliberate: just two regions may come out of
    // this file.
    const std::string regions = testing_support::writeTemporary("Есиль\r\n\nАлматы\n");
    struct Case {
        GDrivingSide side;
        bool withRegions;
        const char* expected;
    };
    // A side given outright decides the word even when a regions file is present; the file alone
    // gives "mixed".
    const Case cases[] = {
        {GDrivingSide::notGiven, false, ""},
        {GDrivingSide::right, false, "right"},
        {GDrivingSide::left, false, "left"},
        {GDrivingSide::notGiven, true, "mixed"},
        {GDrivingSide::left, true, "left"},
    };
    for (const Case& c : cases) {
        GPlan plan;
        plan.drivingSide = c.side;
        if (c.withRegions) plan.leftHandRegionsFile = regions;
        prepareDrawing(plan);
        EXPECT_EQ(plan.drawing.side, c.expected);
        const GReaderSettings reading = plan.readerSettings();
        // True only for an explicit left: a regions file by itself does not turn the whole drawing
        // to the left. The regions are still loaded next to an explicit side, as the last case
        // checks.
        EXPECT_EQ(reading.leftHandTraffic, c.side == GDrivingSide::left);
        EXPECT_EQ(reading.leftHandRegions != nullptr, c.withRegions);
        EXPECT_EQ(plan.drawing.leftHandRegions.size(), c.withRegions ? 2u : 0u);
    }
    // Removed after the loop because the plans with regions read it in prepareDrawing.
    std::remove(regions.c_str());
}

TEST(Plan, TheLimitsComeFromTheOptionsBeforeTheEnvironment) {
    // The environment is neither set nor cleared here, so the three values must come through
    // unchanged whatever it holds.
    GPlan plan;
    plan.threads = 3;
    plan.maximumTiles = 7;
    plan.maximumMemoryMiB = 64;
    prepareLimits(plan);
    EXPECT_EQ(plan.limits.workers, 3);
    EXPECT_EQ(plan.limits.maximumTiles, 7u);
    EXPECT_EQ(plan.limits.memoryMiB, 64u);
    EXPECT_TRUE(plan.limits.memoryRefusal.empty());
}

}  // namespace
