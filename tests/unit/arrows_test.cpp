#include "jamgeometry/arrows.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "neighbour_scan.h"
#include "test_support.h"

using namespace JamGeometry;
using testing_support::findPredecessor;
using testing_support::findSuccessor;
using testing_support::makeJam;
using testing_support::mapOf;
using testing_support::placeArrowByScan;
using testing_support::scalesAt;
using testing_support::transformedLevel;

namespace {

std::vector<GJamPoint> lineOf(std::initializer_list<std::pair<double, double>> points) {
    std::vector<GJamPoint> line;
    for (const auto& p : points) line.emplace_back(p.first, p.second);
    return line;
}

GJam& jamWithId(GJamMap& jams, int id) {
    for (auto& entry : jams) {
        if (entry.second.id == id) return entry.second;
    }
    throw std::logic_error("no such jam");
}

TEST(Arrows, WholeMetreDistance) {
    EXPECT_EQ(wholeMetreDistance(GJamPoint(0, 0), GJamPoint(3, 4)), 5);
    EXPECT_EQ(wholeMetreDistance(GJamPoint(0, 0), GJamPoint(0.99, 0)), 0);
    EXPECT_EQ(wholeMetreDistance(GJamPoint(0, 0), GJamPoint(2147483646.5, 0)), 2147483646);
    // Beyond an int, or not a number: the largest distance, not undefined behaviour.
    EXPECT_EQ(wholeMetreDistance(GJamPoint(-2e9, 0), GJamPoint(2e9, 0)), INT_MAX);
    EXPECT_EQ(wholeMetreDistance(GJamPoint(std::nan(""), 0), GJamPoint(0, 0)), INT_MAX);
    EXPECT_EQ(
        wholeMetreDistance(GJamPoint(std::numeric_limits<double>::infinity(), 0), GJamPoint(0, 0)),
        INT_MAX);
}

TEST(Arrows, DirectionSignature) {
    EXPECT_EQ(directionSignature(lineOf({{0, 0}, {5, 5}})), DirectionSignature(1, 1));
    EXPECT_EQ(directionSignature(lineOf({{0, 0}, {-5, 5}})), DirectionSignature(-1, 1));
    EXPECT_EQ(directionSignature(lineOf({{0, 0}, {5, -5}})), DirectionSignature(1, -1));
    EXPECT_EQ(directionSignature(lineOf({{0, 0}, {0, 0}})), DirectionSignature(1, 1));
    EXPECT_EQ(directionSignature(lineOf({{7, 7}})), DirectionSignature(1, 1));
}

TEST(Arrows, NeighbourSearchSkipsWhatIsNoNeighbour) {
    GJamMap jams = mapOf({
        makeJam(0, "r", {{0, 0}, {100, 0}}),
        makeJam(1, "other", {{100, 0}, {200, 0}}),  // another region
        makeJam(3, "r", {}),                        // no points
        makeJam(4, "r", {{100, 0}, {50, 0}}),       // heading the other way
        makeJam(5, "r", {{150, 5}, {300, 5}}),      // the nearest real successor
        makeJam(6, "r", {{150, -5}, {300, -5}}),    // as near, but later in order
        makeJam(7, "r", {{-300, 0}, {-20, 0}}),     // predecessor
    });
    const GJam& jam = jams.find("r")->second;
    ASSERT_EQ(jam.id, 0);
    auto successor = findSuccessor(jams, jam);
    ASSERT_NE(successor, jams.end());
    EXPECT_EQ(successor->second.id, 5);
    auto predecessor = findPredecessor(jams, jam);
    ASSERT_NE(predecessor, jams.end());
    EXPECT_EQ(predecessor->second.id, 7);

    GJamMap alone =
        mapOf({makeJam(0, "r", {{0, 0}, {100, 0}}), makeJam(1, "r", {{1e12, 0}, {2e12, 0}})});
    // A distance beyond an int counts as INT_MAX and never beats the starting best.
    EXPECT_EQ(findSuccessor(alone, alone.begin()->second), alone.end());
}

TEST(Arrows, ShorteningCases) {
    const GZoomScales scales = scalesAt(15);
    const double length = scales.arrowLength;
    const double neck = scales.arrowNeck;
    ASSERT_EQ(static_cast<int>(length * 1.2), 71);
    struct Case {
        const char* name;
        std::vector<GJamPoint> line;
        double tipX;  // on the x axis, heading east
        double lineEndX;
        std::size_t points;  // of the shortened line
    };
    const Case cases[] = {
        {"last segment beyond reach", lineOf({{0, 0}, {100, 0}, {400, 0}}), 400 - neck,
         400 - 2 * neck, 3},
        {"walk back to a point beyond reach",
         lineOf({{0, 0}, {200, 0}, {300, 0}, {340, 0}, {360, 0}}), 360 - neck, 0, 2},
        {"all within reach", lineOf({{0, 0}, {30, 0}, {60, 0}}), 60, 60 - neck, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A predecessor elsewhere in the region skips the isolation test.
        GJamMap jams = mapOf({makeJam(1, "r", {{-5000, 0}, {-4000, 0}}), makeJam(0, "r", {})});
        GJam& jam = jamWithId(jams, 0);
        jam.polyline = c.line;
        std::vector<GJamPoint> line = c.line;
        placeArrowByScan(scales, jams, jam, line);
        ASSERT_FALSE(jam.arrow.empty);
        EXPECT_EQ(line.size(), c.points);
        EXPECT_NEAR(jam.arrow.tip.x, c.tipX, 1e-9);
        EXPECT_NEAR(jam.arrow.tip.y, 0, 1e-9);
        EXPECT_EQ(jam.arrow.lineEnd.x, line.back().x);
        EXPECT_EQ(jam.arrow.lineEnd.y, line.back().y);
        EXPECT_FALSE(jam.arrow.tip.empty || jam.arrow.leftWing.empty || jam.arrow.rightWing.empty ||
                     jam.arrow.lineEnd.empty);
        // Heading east: the left wing lies north, the right wing south, both behind the tip.
        EXPECT_GT(jam.arrow.leftWing.y, 0);
        EXPECT_LT(jam.arrow.rightWing.y, 0);
        EXPECT_NEAR(jam.arrow.leftWing.x, jam.arrow.tip.x - std::cos(0.5) * length, 1e-6);
        EXPECT_NEAR(jam.arrow.leftWing.y, std::sin(0.5) * length, 1e-6);
        EXPECT_NEAR(std::hypot(line.back().x - jam.arrow.tip.x, line.back().y - jam.arrow.tip.y),
                    neck, 1e-6);
        if (c.lineEndX != 0) {
            EXPECT_NEAR(line.back().x, c.lineEndX, 1e-9);
        }
        EXPECT_EQ(line.front().x, 0);
    }
}

TEST(Arrows, AxisFromTheFurthestPointWithinTheWalk) {
    // The tip stays on the last segment; the axis runs from P1 back to the tip.
    GJamMap jams = mapOf({makeJam(1, "r", {{-5000, 0}, {-4000, 0}}), makeJam(0, "r", {})});
    const GZoomScales level = scalesAt(15);
    GJam& jam = jamWithId(jams, 0);
    std::vector<GJamPoint> line = lineOf({{0, 0}, {200, 100}, {300, 100}, {340, 100}, {360, 100}});
    jam.polyline = line;
    placeArrowByScan(level, jams, jam, line);
    ASSERT_FALSE(jam.arrow.empty);
    ASSERT_EQ(line.size(), 2u);  // P0, R
    const GJamPoint& tip = jam.arrow.tip;
    EXPECT_NEAR(tip.x, 360 - level.arrowNeck, 1e-9);
    EXPECT_NEAR(tip.y, 100, 1e-9);
    const double axis = std::atan2(tip.y - 100, tip.x - 200) + 3.14159265358979;
    EXPECT_NEAR(jam.arrow.leftWing.x, tip.x + std::cos(axis - 0.5) * level.arrowLength, 1e-9);
    EXPECT_NEAR(jam.arrow.rightWing.y, tip.y + std::sin(axis + 0.5) * level.arrowLength, 1e-9);
}

TEST(Arrows, ContinuationIsolationAndOnePoint) {
    // A successor starting within reach of the unshifted end: no arrow, line untouched.
    {
        GJamMap jams =
            mapOf({makeJam(0, "r", {{0, 0}, {1000, 0}}), makeJam(1, "r", {{1100, 0}, {2000, 0}})});
        GJam& jam = jamWithId(jams, 0);
        std::vector<GJamPoint> line = lineOf({{0, -5}, {1000, -5}});
        placeArrowByScan(scalesAt(13), jams, jam, line);
        EXPECT_TRUE(jam.arrow.empty);
        EXPECT_EQ(line.size(), 2u);
        EXPECT_EQ(line[1].x, 1000);
    }
    // A successor beyond reach: an arrow however short the jam is.
    {
        GJamMap jams =
            mapOf({makeJam(0, "r", {{0, 0}, {50, 0}}), makeJam(1, "r", {{5000, 0}, {6000, 0}})});
        GJam& jam = jamWithId(jams, 0);
        std::vector<GJamPoint> line = lineOf({{0, 0}, {50, 0}});
        placeArrowByScan(scalesAt(13), jams, jam, line);
        EXPECT_FALSE(jam.arrow.empty);
    }
    // Lone two-point jams: none up to about reach + neck, one beyond.
    struct Lone {
        double length;
        bool arrow;
    };
    for (Lone lone : {Lone{200, false}, Lone{300, false}, Lone{340, false}, Lone{350, true},
                      Lone{1000, true}}) {
        SCOPED_TRACE(lone.length);
        GJamMap jams = mapOf({makeJam(0, "r", {{0, 0}, {lone.length, 0}})});
        GJam& jam = jams.begin()->second;
        std::vector<GJamPoint> line = lineOf({{0, 0}, {lone.length, 0}});
        placeArrowByScan(scalesAt(13), jams, jam, line);
        EXPECT_EQ(!jam.arrow.empty, lone.arrow);
    }
    // One point: reported, no arrow.
    {
        GJamMap jams = mapOf({makeJam(0, "r", {{10, 10}})});
        testing::internal::CaptureStderr();
        const GJamMap level = transformedLevel(jams, 14);
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_NE(errors.find("\nJam consists of one point.\n"), std::string::npos);
        EXPECT_TRUE(level.begin()->second.arrow.empty);
        EXPECT_EQ(level.begin()->second.polyline.size(), 1u);
    }
}

TEST(Arrows, ChainEndsInOneArrowInMultimapOrder) {
    // Three jams in a chain, and one of another region on the same line.
    GJamMap jams =
        mapOf({makeJam(0, "r", {{0, 0}, {1000, 0}}), makeJam(1, "r", {{1000, 0}, {2000, 0}}),
               makeJam(2, "r", {{2000, 0}, {3000, 0}}), makeJam(3, "s", {{3000, 0}, {4000, 0}})});
    GJamMap level = transformedLevel(jams, 13);
    EXPECT_TRUE(jamWithId(level, 0).arrow.empty);
    EXPECT_TRUE(jamWithId(level, 1).arrow.empty);
    EXPECT_FALSE(jamWithId(level, 2).arrow.empty);
    EXPECT_FALSE(jamWithId(level, 3).arrow.empty);
    const GJam& last = jamWithId(level, 2);
    EXPECT_EQ(last.arrow.lineEnd.x, last.polyline.back().x);
    EXPECT_EQ(last.arrow.lineEnd.y, last.polyline.back().y);
}

TEST(Arrows, CollapseOnlyAtZoom13And14) {
    // A near-straight line whose third and fourth segments end within reach of its end; the
    // second jam continues it, so no arrow shortens the line.
    for (int zoom : {13, 14, 15, 17}) {
        SCOPED_TRACE(zoom);
        GJamMap jams =
            mapOf({makeJam(0, "r", {{0, 0}, {1000, 0}, {2000, 10}, {2100, 20}, {2150, 25}}),
                   makeJam(1, "r", {{2150, 25}, {9000, 25}})});
        GJamMap level = transformedLevel(jams, zoom);
        const auto& polyline = jamWithId(level, 0).polyline;
        ASSERT_EQ(polyline.size(), 5u);
        EXPECT_TRUE(jamWithId(level, 0).arrow.empty);
        // Collapsed vertices are pulled back to within a metre of their predecessor.
        EXPECT_EQ(wholeMetreDistance(polyline[3], polyline[2]) == 0, zoom <= 14);
        EXPECT_EQ(wholeMetreDistance(polyline[4], polyline[3]) == 0, zoom <= 14);
        EXPECT_GT(wholeMetreDistance(polyline[2], polyline[1]), 900);
    }
    // Fewer than four points are never changed; turns of 45 degrees or more are kept.
    const GZoomScales level = scalesAt(13);
    std::vector<GJamPoint> three = lineOf({{0, 0}, {100, 0}, {110, 0}});
    collapseTail(level, three);
    EXPECT_EQ(three[2].x, 110);
    std::vector<GJamPoint> turning = lineOf({{0, 0}, {100, 0}, {200, 0}, {200, 100}});
    collapseTail(level, turning);
    EXPECT_EQ(turning[3].y, 100);
}

}  // namespace
