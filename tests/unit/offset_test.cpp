/*
 * Checks the sideways shift that draws a line to the right of its direction of travel. The
 * distance is three quarters of the line width, turned into metres by the scale of the zoom level.
 * Each segment is moved along its own normal, and the tests settle which normal a shared corner
 * takes and what happens without a usable direction.
 */
#include "jamgeometry/offset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test_support.h"

using GMercator::GMCalculus;
using JamGeometry::offsetPoints;
using JamGeometry::offsetPolyline;
using testing_support::makeJam;
using testing_support::scalesAt;

namespace {

TEST(Offset, DistanceIsThreeQuartersOfTheLineWidth) {
    const GJam jam = makeJam(0, "r", {{0, 0}, {1000, 0}});
    const auto shifted = offsetPolyline(scalesAt(13), jam);
    // The width at zoom 13 is 4, so the shift is 3 pixels of 19.109 metres, or 57.328 metres.
    const double d = (4 * 0.75) * (156543.0339280408 / 8192);
    EXPECT_NEAR(d, 57.32777121, 1e-8);
    ASSERT_EQ(shifted.size(), 2u);
    EXPECT_NEAR(shifted[0].x, 0, 1e-12);
    EXPECT_NEAR(shifted[1].x, 1000, 1e-12);
    // The sine of the heading's normal rounds to exactly -1, so y can be compared exactly. The
    // cosine leaves a tiny remainder, hence the tolerance on x.
    EXPECT_EQ(shifted[0].y, -d);
    EXPECT_EQ(shifted[1].y, -d);
    EXPECT_FALSE(shifted[0].empty || shifted[1].empty);
}

TEST(Offset, RightHandSideOfEveryHeading) {
    struct Case {
        GJamPoint to;
        double dx;
        double dy;
    };
    // Y grows northwards, so right of east is south. For a zero-length segment atan2(0, 0) is 0,
    // the same angle as east.
    const Case cases[] = {
        {GJamPoint(100, 0), 0, -1},   // east: south
        {GJamPoint(0, 100), 1, 0},    // north: east
        {GJamPoint(-100, 0), 0, 1},   // west: north
        {GJamPoint(0, -100), -1, 0},  // south: west
        {GJamPoint(0, 0), 0, -1},     // zero length: as if heading east
    };
    for (const Case& c : cases) {
        const auto shifted = offsetPoints({GJamPoint(0, 0), c.to}, 10);
        EXPECT_NEAR(shifted[0].x, c.dx * 10, 1e-9);
        EXPECT_NEAR(shifted[0].y, c.dy * 10, 1e-9);
        EXPECT_NEAR(shifted[1].x - c.to.x, c.dx * 10, 1e-9);
        EXPECT_NEAR(shifted[1].y - c.to.y, c.dy * 10, 1e-9);
    }
}

TEST(Offset, CornerTakesTheNormalOfTheSegmentLeavingIt) {
    const double d = 7;
    const auto shifted =
        offsetPoints({GJamPoint(0, 0), GJamPoint(1000, 0), GJamPoint(1000, 1000)}, d);
    ASSERT_EQ(shifted.size(), 3u);
    EXPECT_NEAR(shifted[0].x, 0, 1e-9);
    EXPECT_NEAR(shifted[0].y, -d, 1e-9);
    // The corner moves only east, by the normal of the northbound segment. A mitred corner would
    // be at (1000 + d, -d) instead.
    EXPECT_NEAR(shifted[1].x, 1000 + d, 1e-9);
    EXPECT_NEAR(shifted[1].y, 0, 1e-9);
    EXPECT_NEAR(shifted[2].x, 1000 + d, 1e-9);
    EXPECT_NEAR(shifted[2].y, 1000, 1e-9);
}

TEST(Offset, FollowsTheOrderOfOperationsBitForBit) {
    const GJamPoint p(4187839.2436429476, 7473460.434121937);
    const GJamPoint q(4188839.5, 7472460.25);
    const double d = (5 * 0.75) * GMCalculus::metresPerPixelAt(17);
    const double a = std::atan2(q.y - p.y, q.x - p.x);
    // The two additions stay separate and in this order: folding the constants into one could
    // change the last bit of the angle.
    const double b = (a + 3.14159265358979) + 1.570796326794895;
    const auto segment = JamGeometry::offsetSegment(p, q, d);
    EXPECT_EQ(segment.start.x, p.x + d * std::cos(b));
    EXPECT_EQ(segment.start.y, p.y + d * std::sin(b));
    EXPECT_EQ(segment.end.x, q.x + d * std::cos(b));
    EXPECT_EQ(segment.end.y, q.y + d * std::sin(b));
}

TEST(Offset, ShortLinesAreLeftAsTheyAre) {
    // With fewer than two points there is no segment to take a direction from, so nothing moves.
    EXPECT_TRUE(offsetPoints({}, 5).empty());
    const auto one = offsetPoints({GJamPoint(3, 4)}, 5);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].x, 3);
    EXPECT_EQ(one[0].y, 4);
    // Repeated points are not merged: 17 go in and 17 come out.
    const auto many = offsetPoints(std::vector<GJamPoint>(17, GJamPoint(1, 1)), 5);
    EXPECT_EQ(many.size(), 17u);
}

}  // namespace
