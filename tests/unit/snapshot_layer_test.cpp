/*
 * Checks how a plan becomes the settings of its zoom levels, and how those levels are cut, bounded
 * and refused. preparedPlan gives the plan, levelsOf turns it into levels, and boundMemory can
 * lower their tile limit. cutLevels hands over each level with its tiles or its failure, while
 * checkLevels raises the failure itself. The last test covers the budget that divides a total of
 * tiles among several levels.
 */
#include "plan/snapshot_layer.h"

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"
#include "zoom/mercator.h"

namespace {

using testing_support::readJams;

// The jams lie close together, so tile counts stay small, yet they span more than one tile once
// the zoom is deep enough.
const std::string twoJams =
    "<root><jam speed=\"10\" maxSpeed=\"60\"><from>A</from><to>B</to><region>R</region>"
    "<geometry><polyline><p lat=\"55.75\" lon=\"37.62\"/><p lat=\"55.76\" lon=\"37.63\"/>"
    "</polyline></geometry></jam>"
    "<jam speed=\"50\" maxSpeed=\"60\"><from>C</from><to>D</to><region>R</region>"
    "<geometry><polyline><p lat=\"55.70\" lon=\"37.60\"/><p lat=\"55.71\" lon=\"37.70\"/>"
    "</polyline></geometry></jam></root>";

GPlan preparedPlan(int workers) {
    GPlan plan;
    plan.first = 9;
    plan.last = 17;
    plan.limits.workers = workers;
    plan.limits.maximumTiles = 4000000;
    return plan;
}

TEST(SnapshotLayer, LevelsCutAheadOnlyWithSeveralWorkers) {
    EXPECT_EQ(levelsOf(preparedPlan(1)).window, 0);
    const GLevels levels = levelsOf(preparedPlan(8));
    EXPECT_EQ(levels.window, 3);
    EXPECT_EQ(levels.first, 9);
    EXPECT_EQ(levels.last, 17);
    EXPECT_EQ(levels.maximumTiles, 4000000u);
    // The plan sets no line width, which reads as 0.
    EXPECT_EQ(levels.lineWidthAt(12), 0);
}

TEST(SnapshotLayer, TheMemoryBoundSetsTheTilesPerLevelAndSaysSoWhenALevelNeedsMore) {
    const GJamMap jams = readJams(twoJams).jams;
    GPlan plan = preparedPlan(8);
    plan.limits.memoryBound = "--max-memory 16 MiB";
    GLevels levels = levelsOf(plan);
    boundMemory(levels, 16, jams);
    EXPECT_EQ(levels.window, 3);  // two jams: every copy fits
    EXPECT_LT(levels.maximumTiles, 4000000u);
    EXPECT_EQ(levels.memoryBoundMiB, 16u);
    try {
        // The limit in the message is the one boundMemory worked out, so the expected text is
        // built from levels.maximumTiles and not from a fixed number.
        raiseLevelFailure(std::make_exception_ptr(GTooManyTiles(14, levels.maximumTiles)), levels);
    } catch (const std::runtime_error& refused) {
        EXPECT_EQ(std::string(refused.what()),
                  "Zoom 14 needs more memory than --max-memory 16 MiB allows (more than " +
                      std::to_string(levels.maximumTiles) + " tiles).");
    }
    // Without the bound the level's own failure is raised as it is.
    GLevels unbounded = levelsOf(preparedPlan(8));
    // The type is kept, so a caller can still read the zoom from it.
    EXPECT_THROW(raiseLevelFailure(std::make_exception_ptr(GTooManyTiles(14, 5)), unbounded),
                 GTooManyTiles);
}

TEST(SnapshotLayer, EveryLevelIsCutTheDeepestFirstAndTheFirstFailureInZoomOrderIsRaised) {
    const GJamMap jams = readJams(twoJams).jams;
    GLevels levels = levelsOf(preparedPlan(3));
    const std::vector<int> zooms = deepestFirst(levels);
    ASSERT_EQ(zooms.size(), 9u);
    EXPECT_EQ(zooms.front(), 17);
    EXPECT_EQ(zooms.back(), 9);
    // Indexed by zoom: 0 stays for a level that was not delivered and -1 marks a failed one, so
    // the check for more than 0 catches both.
    std::vector<int> cut(18, 0);
    cutLevels<GMercator::GMCalculus>(jams, levels, zooms, 1, 3, false,
                                     [&](int zoom, GGeographicZoom::GCutLevel&& level, int) {
                                         cut[static_cast<std::size_t>(zoom)] =
                                             level.failure ? -1 : static_cast<int>(level.tiles.size());
                                     });
    for (int zoom = 9; zoom <= 17; ++zoom) EXPECT_GT(cut[static_cast<std::size_t>(zoom)], 0) << zoom;
    EXPECT_NO_THROW(checkLevels<GMercator::GMCalculus>(jams, levels));
    // One tile a level is too few from the level where the jams span two: that level's
    // failure is raised, not a deeper one's.
    levels.maximumTiles = 1;
    // The expected zoom comes from the counts just taken: the shallowest level with more than one
    // tile is the first to break a limit of 1.
    int firstRefused = 0;
    for (int zoom = 9; zoom <= 17 && firstRefused == 0; ++zoom) {
        if (cut[static_cast<std::size_t>(zoom)] > 1) firstRefused = zoom;
    }
    ASSERT_GT(firstRefused, 0);
    try {
        checkLevels<GMercator::GMCalculus>(jams, levels);
        FAIL() << "no level was refused";
    } catch (const GTooManyTiles& refused) {
        // Deeper levels break the limit too, so raising whichever failure turns up first would not
        // be enough.
        EXPECT_EQ(refused.zoom, firstRefused);
    }
}

// One plan is changed step by step: given turns the refusal of an empty map on, and allowEmpty
// turns it off again.
TEST(SnapshotLayer, ASnapshotWithoutJamsIsRefusedInTheOptionModesUnlessAllowed) {
    GPlan plan;
    const GJamMap none;
    EXPECT_NO_THROW(requireJams(plan, none));  // the default mode
    plan.given = true;
    EXPECT_THROW(requireJams(plan, none), std::invalid_argument);
    plan.allowEmpty = true;
    EXPECT_NO_THROW(requireJams(plan, none));
}

}  // namespace

// Levels 17, 16 and 15 weigh 4, 2 and 1. A level gets its weight over the sum of those not yet
// started, applied to the tiles left and rounded down: with 7000 left, 16 gets 7000 * 2 / 3 = 4666
// and 15 the remaining 2334.
TEST(SnapshotLayer, TheLevelBudgetSharesItsTilesByLevelSizeAndNeverGrantsMoreThanItHolds) {
    struct Case {
        const char* name;
        std::size_t total;
        std::size_t maximumTiles;
        std::vector<int> used;  // per started level, the deepest first: -1 keeps its grant
        std::vector<std::size_t> grants;
    };
    const Case cases[] = {
        // 16 and 15 start while 17 holds its share: 17 gets 4/7, 16 2/3 of what is left.
        {"all held", 7000, 1000000, {-1, -1, -1}, {4000, 2000, 1000}},
        // 17 keeps nothing: its share goes to the levels after it.
        {"unused share", 7000, 1000000, {0, -1, -1}, {4000, 4666, 2334}},
        // The bound of one level caps a share; what it leaves goes on.
        {"one level's bound", 7000, 1500, {-1, -1, -1}, {1500, 1500, 1500}},
    };
    for (const Case& c : cases) {
        GLevelBudget budget(c.total, c.maximumTiles);
        // The levels must be known before the first grant, as each share depends on the ones still
        // to come.
        budget.expect({17, 16, 15});
        std::size_t granted = 0;
        for (std::size_t k = 0; k < c.grants.size(); ++k) {
            const std::size_t grant = budget.grant(17 - static_cast<int>(k));
            EXPECT_EQ(grant, c.grants[k]) << c.name << ", level " << 17 - static_cast<int>(k);
            // Settling reports what a level really used: with 0 used its 4000 come back, and level
            // 16 divides 7000 instead of 3000.
            if (c.used[k] >= 0) {
                budget.settle(grant, static_cast<std::size_t>(c.used[k]));
            } else {
                // Only grants still held count: with the settled one, the second case would add up
                // to 4000 + 4666 + 2334 = 11000, though no more than 7000 are out at one time.
                granted += grant;
            }
        }
        EXPECT_LE(granted, c.total) << c.name;
        // A limit equal to the bound of one level is that level's own; one tile less can only come
        // from the budget.
        EXPECT_EQ(budget.boundByBudget(c.maximumTiles), false) << c.name;
        EXPECT_EQ(budget.boundByBudget(c.maximumTiles - 1), true) << c.name;
    }
}
