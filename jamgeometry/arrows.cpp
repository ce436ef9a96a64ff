#include "jamgeometry/arrows.h"

#include <climits>
#include <cmath>

#include "driver/run_stats.h"

namespace JamGeometry {

using GMercator::GMCalculus;

namespace {

constexpr double reachFactor = 1.2;
constexpr double arrowHalfAngle = 0.5;
// The isolation factor of a short line is the same as of every other line; a length in
// metres added to it would make the threshold grow with the square of the scale.
constexpr double isolationFactor = 1.2;

template <class Distance>
GJamMap::const_iterator findNearest(const GZoom& zoom, const GJam& jam, Distance distance) {
    const DirectionSignature signature = directionSignature(jam.polyline);
    auto range = zoom.jams.equal_range(jam.region1251);
    GJamMap::const_iterator best = zoom.jams.end();
    int bestDistance = INT_MAX;
    for (auto candidate = range.first; candidate != range.second; ++candidate) {
        const GJam& other = candidate->second;
        if (&other == &jam || other.id == jam.id || other.polyline.empty()) continue;
        if (directionSignature(other.polyline) != signature) continue;
        const int d = distance(other);
        if (d < bestDistance) {
            bestDistance = d;
            best = candidate;
        }
    }
    return best;
}

}  // namespace

int wholeMetreDistance(const GJamPoint& a, const GJamPoint& b) {
    const double dx = a.x - b.x;
    const double dy = a.y - b.y;
    const double distance = std::sqrt(dx * dx + dy * dy);
    if (!(distance < 2147483648.0)) return INT_MAX;
    return static_cast<int>(distance);
}

DirectionSignature directionSignature(const std::vector<GJamPoint>& polyline) {
    if (polyline.empty()) return {1, 1};
    const GJamPoint& first = polyline.front();
    const GJamPoint& last = polyline.back();
    return {static_cast<std::int16_t>(last.x - first.x < 0 ? -1 : 1),
            static_cast<std::int16_t>(last.y - first.y < 0 ? -1 : 1)};
}

GJamMap::const_iterator findSuccessor(const GZoom& zoom, const GJam& jam) {
    const GJamPoint& end = jam.polyline.back();
    return findNearest(zoom, jam, [&end](const GJam& other) {
        return wholeMetreDistance(other.polyline.front(), end);
    });
}

GJamMap::const_iterator findPredecessor(const GZoom& zoom, const GJam& jam) {
    const GJamPoint& start = jam.polyline.front();
    return findNearest(zoom, jam, [&start](const GJam& other) {
        return wholeMetreDistance(start, other.polyline.back());
    });
}

void collapseTail(const GZoom& zoom, std::vector<GJamPoint>& line) {
    if (line.empty()) return;
    const int limit = static_cast<int>(zoom.arrowLength);
    GJamPoint previous = line.front();
    std::size_t angles = 0;
    double previousAngle = 0;
    for (std::size_t i = 1; i < line.size(); ++i) {
        GJamPoint& current = line[i];
        const double angle =
            std::atan2(current.y - previous.y, current.x - previous.x) + GMCalculus::PI;
        ++angles;
        // Angles are compared without wrapping round the circle, on purpose.
        if (angles > 2 && wholeMetreDistance(line.back(), current) <= limit &&
            std::fabs(angle - previousAngle) < GMCalculus::halfPI * 0.5) {
            const int back = wholeMetreDistance(current, previous);
            current.x = current.x + std::cos(angle) * back;
            current.y = current.y + std::sin(angle) * back;
            current.empty = false;
        }
        previous = current;
        previousAngle = angle;
    }
}

GWings arrowWings(const GJamPoint& tip, double length, double halfAngle, double axisAngle) {
    return GWings{GJamPoint(tip.x + std::cos(axisAngle - halfAngle) * length,
                            tip.y + std::sin(axisAngle - halfAngle) * length),
                  GJamPoint(tip.x + std::cos(axisAngle + halfAngle) * length,
                            tip.y + std::sin(axisAngle + halfAngle) * length)};
}

int reachOf(const GZoom& zoom) { return static_cast<int>(zoom.arrowLength * reachFactor); }

GNeighbourFacts neighbourFacts(const GZoom& zoom, const GJam& jam) {
    GNeighbourFacts facts;
    const auto none = zoom.jams.end();
    const auto predecessor = findPredecessor(zoom, jam);
    const auto successor = findSuccessor(zoom, jam);
    facts.hasPredecessor = predecessor != none;
    facts.hasSuccessor = successor != none;
    facts.successorWithinReach =
        successor != none && wholeMetreDistance(successor->second.polyline.front(),
                                                jam.polyline.back()) <= reachOf(zoom);
    return facts;
}

void placeArrow(const GZoom& zoom, GJam& jam, std::vector<GJamPoint>& line) {
    placeArrow(zoom, jam, line, neighbourFacts(zoom, jam));
}

void placeArrow(const GZoom& zoom, GJam& jam, std::vector<GJamPoint>& line,
                const GNeighbourFacts& neighbours) {
    const double length = zoom.arrowLength;
    const double neck = zoom.arrowNeck;
    const int reach = reachOf(zoom);

    std::vector<GJamPoint> working = line;
    const GJamPoint end = working.back();

    // The chain goes on: the next jam draws the arrow.
    if (neighbours.successorWithinReach) return;
    if (working.size() == 1) {
        printMessage("Jam consists of one point.");
        return;
    }

    GJamPoint base = working[working.size() - 2];
    const double a = std::atan2(end.y - base.y, end.x - base.x) + GMCalculus::PI + GMCalculus::PI;
    GJamPoint tip(end.x - std::cos(a) * neck, end.y - std::sin(a) * neck);
    double axis = 0;  // 0: none, take the direction from the tip back to the base
    double factor = reachFactor;

    while (wholeMetreDistance(end, base) <= reach) {
        if (working.size() == 2) {
            base = line.front();
            axis = std::atan2(end.y - base.y, end.x - base.x) + GMCalculus::PI;
            tip = end;
            factor = isolationFactor;
            break;
        }
        working.pop_back();
        base = working.back();
    }

    if (!neighbours.hasPredecessor && !neighbours.hasSuccessor &&
        wholeMetreDistance(tip, line.front()) <= static_cast<int>(length * factor)) {
        return;
    }

    const double theta =
        axis != 0 ? axis : std::atan2(tip.y - base.y, tip.x - base.x) + GMCalculus::PI;
    const GWings wings = arrowWings(tip, length, arrowHalfAngle, theta);
    const double b = std::atan2(tip.y - base.y, tip.x - base.x) + GMCalculus::PI + GMCalculus::PI;
    const GJamPoint lineEnd(tip.x - std::cos(b) * neck, tip.y - std::sin(b) * neck);

    working.pop_back();
    line = working;
    line.push_back(lineEnd);

    jam.arrow.empty = false;
    jam.arrow.leftWing = wings.left;
    jam.arrow.rightWing = wings.right;
    jam.arrow.tip = tip;
    jam.arrow.lineEnd = line.back();
}

}  // namespace JamGeometry

namespace GArrowZoom {

// Defined here, where the index type is complete.
GArrowZoomT<1>::GArrowZoomT(GJamMap jams_, int zoom_) : GZoom(std::move(jams_), zoom_) {
    transformJams();
    buildTiles();
}

GArrowZoomT<1>::GArrowZoomT(GJamMap jams_, int zoom_, Detached)
    : GZoom(std::move(jams_), zoom_, Detached{}) {}

GArrowZoomT<1>::~GArrowZoomT() = default;

void GArrowZoomT<1>::transformJam(GJam& jam) {
    if (jam.polyline.empty()) return;
    // Built on the first jam of the pass, when no jam has been transformed yet.
    if (!neighbours) {
        neighbours =
            std::make_unique<JamGeometry::GNeighbourIndex>(jams, JamGeometry::reachOf(*this));
    }
    std::vector<GJamPoint> line = JamGeometry::offsetPolyline(*this, jam);
    if (zoom <= 14 && jam.polyline.size() > 2) JamGeometry::collapseTail(*this, line);
    if (useNeighbourIndex && neighbours->exact()) {
        JamGeometry::placeArrow(*this, jam, line, neighbours->factsFor(jam));
    } else {
        JamGeometry::placeArrow(*this, jam, line);
    }
    jam.polyline = line;
    neighbours->update(jam);
}

}  // namespace GArrowZoom
