/*
 * Checks that the neighbour index leads to exactly the same arrows as a plain scan of each region.
 * Both ways transform the same jams at zooms 13 to 17, and the results are compared jam by jam,
 * down to the bytes of the coordinates and the messages printed. Generated snapshots supply
 * ordinary data, and a hand-made map supplies the awkward cases.
 */
#include "jamgeometry/neighbour_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "neighbour_scan.h"
#include "test_support.h"

namespace {

// The transformed jams of a zoom level, with the index or with the scan of each region.
GJamMap transformed(const GJamMap& jams, int zoom, bool useIndex, std::string& messages) {
    // The scan rewrites its map in place, so it works on a copy and the caller's jams stay fit for
    // the next run.
    GJamMap level = jams;
    testing::internal::CaptureStderr();
    if (useIndex) {
        level = testing_support::transformedLevel(jams, zoom);
    } else {
        // A jam's polyline is replaced before the next jam searches, so later searches meet lines
        // already transformed. The index has to give the same answers under that order.
        testing_support::arrowLevelByScan(level, testing_support::scalesAt(zoom));
    }
    // Keep the messages, not the local-time lines before them.
    std::string captured = testing::internal::GetCapturedStderr();
    std::size_t start = 0;
    // Only text that ends in a newline counts as a line; an unfinished tail is dropped.
    for (std::size_t end; (end = captured.find('\n', start)) != std::string::npos;
         start = end + 1) {
        const std::string line = captured.substr(start, end - start);
        if (line.rfind("Jam", 0) == 0) messages += line + "\n";
    }
    return level;
}

bool samePoint(const GJamPoint& a, const GJamPoint& b) {
    // Bytes are compared because == would call two equal NaNs different and 0.0 and -0.0 the same.
    // Taking x and y separately keeps padding bytes out of it.
    return std::memcmp(&a.x, &b.x, sizeof a.x) == 0 && std::memcmp(&a.y, &b.y, sizeof a.y) == 0 &&
           a.empty == b.empty;
}

void expectIdentical(const GJamMap& a, const GJamMap& b) {
    // The loop tests only i against its end, so equal sizes are what keep j in range.
    ASSERT_EQ(a.size(), b.size());
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        const GJam& x = i->second;
        const GJam& y = j->second;
        ASSERT_EQ(x.id, y.id);
        ASSERT_EQ(x.polyline.size(), y.polyline.size()) << x.id;
        for (std::size_t k = 0; k < x.polyline.size(); ++k) {
            ASSERT_TRUE(samePoint(x.polyline[k], y.polyline[k])) << x.id;
        }
        ASSERT_EQ(x.arrow.empty, y.arrow.empty) << x.id;
        ASSERT_TRUE(samePoint(x.arrow.tip, y.arrow.tip) &&
                    samePoint(x.arrow.leftWing, y.arrow.leftWing) &&
                    samePoint(x.arrow.rightWing, y.arrow.rightWing) &&
                    samePoint(x.arrow.lineEnd, y.arrow.lineEnd))
            << x.id;
    }
}

TEST(NeighbourIndex, SameArrowsAsTheScanOnRandomSnapshots) {
    for (unsigned seed = 1; seed <= 6; ++seed) {
        const auto snapshot = testing_support::readJams(
            testing_support::generatedSnapshot("index-" + std::to_string(seed)));
        int arrows = 0;
        for (int zoom = 13; zoom <= 17; ++zoom) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " zoom " + std::to_string(zoom));
            std::string indexedMessages, scannedMessages;
            const GJamMap indexed = transformed(snapshot.jams, zoom, true, indexedMessages);
            const GJamMap scanned = transformed(snapshot.jams, zoom, false, scannedMessages);
            expectIdentical(indexed, scanned);
            EXPECT_EQ(indexedMessages, scannedMessages);
            for (const auto& entry : indexed) arrows += !entry.second.arrow.empty;
        }
        // Without this, a snapshot that produced no arrows would pass while comparing little of
        // interest.
        EXPECT_GT(arrows, 0);
    }
}

TEST(NeighbourIndex, EdgeCasesOfTheSearch) {
    using testing_support::makeJam;
    // Chains, jams of one point, far and non-finite coordinates, empty jams, shared ends.
    GJamMap jams;
    // The pair builds its key before its value, so region1251 is copied before the jam is moved
    // from.
    auto add = [&](GJam jam) { jams.emplace(jam.region1251, std::move(jam)); };
    add(makeJam(0, "a", {{0, 0}, {100, 0}}));
    add(makeJam(1, "a", {{100, 0}, {300, 0}}));
    // With a single point, the first and last points of this jam coincide, and they also touch the
    // end of jam 1.
    add(makeJam(2, "a", {{300, 0}}));
    // At 1e12 metres from the rest of its region, the distance in whole metres exceeds what an int
    // can hold.
    add(makeJam(3, "a", {{1e12, 0}, {1e12 + 500, 0}}));
    add(makeJam(4, "a", {{NAN, 0}, {5, 5}}));
    add(makeJam(5, "a", {}));
    add(makeJam(6, "b", {{1e12 + 700, 0}, {1e12 + 900, 0}}));
    // Starts exactly where jam 6 ends, so a distance of zero is tested at far coordinates.
    add(makeJam(7, "b", {{1e12 + 900, 0}, {1e12 + 1400, 0}}));
    add(makeJam(8, "c", {{0, 0}, {0, 1000}}));
    add(makeJam(9, "c", {{0, 1000}, {-1, 2000}}));
    for (int zoom = 13; zoom <= 17; ++zoom) {
        SCOPED_TRACE(zoom);
        std::string a, b;
        // The order of the two calls is unspecified, but they cannot overlap, so one capture of
        // stderr ends before the other begins.
        expectIdentical(transformed(jams, zoom, true, a), transformed(jams, zoom, false, b));
        EXPECT_EQ(a, b);
    }
}

}  // namespace
