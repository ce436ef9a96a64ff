// The neighbour search by a scan of the jam's region: the plain reading of what the arrow
// pass asks of its neighbours, kept here as the oracle the product's index is tested against.
#pragma once

#include <climits>

#include "jamgeometry/arrows.h"
#include "jamgeometry/neighbour_index.h"

namespace testing_support {

template <class Distance>
GJamMap::const_iterator findNearest(const GJamMap& jams, const GJam& jam, Distance distance) {
    const auto signature = JamGeometry::directionSignature(jam.polyline);
    auto range = jams.equal_range(jam.region1251);
    GJamMap::const_iterator best = jams.end();
    int bestDistance = INT_MAX;
    for (auto candidate = range.first; candidate != range.second; ++candidate) {
        const GJam& other = candidate->second;
        if (&other == &jam || other.polyline.empty()) continue;
        if (JamGeometry::directionSignature(other.polyline) != signature) continue;
        const int d = distance(other);
        if (d < bestDistance) {
            bestDistance = d;
            best = candidate;
        }
    }
    return best;
}

// The jam of the same region and direction whose first point is nearest to the jam's last
// point; jams.end() when there is none.
inline GJamMap::const_iterator findSuccessor(const GJamMap& jams, const GJam& jam) {
    const GJamPoint& end = jam.polyline.back();
    return findNearest(jams, jam, [&end](const GJam& other) {
        return JamGeometry::wholeMetreDistance(other.polyline.front(), end);
    });
}

// The jam of the same region and direction whose last point is nearest to the jam's first.
inline GJamMap::const_iterator findPredecessor(const GJamMap& jams, const GJam& jam) {
    const GJamPoint& start = jam.polyline.front();
    return findNearest(jams, jam, [&start](const GJam& other) {
        return JamGeometry::wholeMetreDistance(start, other.polyline.back());
    });
}

inline JamGeometry::GNeighbourFacts scanFacts(const GJamMap& jams, const GJam& jam,
                                              const JamGeometry::GZoomScales& scales) {
    JamGeometry::GNeighbourFacts facts;
    const auto successor = findSuccessor(jams, jam);
    facts.hasPredecessor = findPredecessor(jams, jam) != jams.end();
    facts.hasSuccessor = successor != jams.end();
    facts.successorWithinReach =
        facts.hasSuccessor &&
        JamGeometry::wholeMetreDistance(successor->second.polyline.front(), jam.polyline.back()) <=
            JamGeometry::reachOf(scales);
    return facts;
}

// placeArrow with the neighbours found by the scan.
inline void placeArrowByScan(const JamGeometry::GZoomScales& scales, const GJamMap& jams, GJam& jam,
                             std::vector<GJamPoint>& line) {
    JamGeometry::placeArrow(scales, jam, line, scanFacts(jams, jam, scales));
}

// The arrow transform of a level with every jam's neighbours found by the scan.
inline void arrowLevelByScan(GJamMap& jams, const JamGeometry::GZoomScales& scales) {
    for (auto& entry : jams) {
        GJam& jam = entry.second;
        if (jam.polyline.empty()) continue;
        jam.polyline = JamGeometry::arrowLine(scales, jam, scanFacts(jams, jam, scales));
    }
}

}  // namespace testing_support
