#include "jamgeometry/arrows.h"

#include <climits>
#include <cmath>

#include "base/console.h"
#include "base/numbers.h"
#include "jamgeometry/offset.h"

namespace JamGeometry {

using GNumbers::halfPI;
using GNumbers::PI;

namespace {

// The reach of the continuation test and the isolation threshold, in arrow lengths. One
// factor for both: a length in metres added to the isolation threshold would make it grow
// with the square of the scale.
constexpr double reachFactor = 1.2;
constexpr double arrowHalfAngle = 0.5;

// Where the arrowhead sits: the tip, the vertex its axis points from, and the line up to the
// vertex before the tip.
struct GArrowPlace {
    std::vector<GJamPoint> kept;
    GJamPoint base;
    GJamPoint tip;
};

// The tip lies a neck back from the end along the last segment. While the end is within
// reach of the base, the base walks back along the line; a line within reach as a whole
// points its arrow from its first vertex, the tip at its end.
GArrowPlace walkBack(const std::vector<GJamPoint>& line, double neck, int reach) {
    GArrowPlace place{line, line[line.size() - 2], GJamPoint()};
    const GJamPoint end = line.back();
    const double a = std::atan2(end.y - place.base.y, end.x - place.base.x) + PI + PI;
    place.tip = GJamPoint(end.x - std::cos(a) * neck, end.y - std::sin(a) * neck);
    while (wholeMetreDistance(end, place.base) <= reach) {
        if (place.kept.size() == 2) {
            place.base = line.front();
            place.tip = end;
            break;
        }
        // The first step keeps the base: it drops the end, whose predecessor is the base.
        place.kept.pop_back();
        place.base = place.kept.back();
    }
    return place;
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

int reachOf(const GZoomScales& scales) {
    return static_cast<int>(scales.arrowLength * reachFactor);
}

void collapseTail(const GZoomScales& scales, std::vector<GJamPoint>& line) {
    if (line.empty()) return;
    const int limit = static_cast<int>(scales.arrowLength);
    GJamPoint previous = line.front();
    std::size_t angles = 0;
    double previousAngle = 0;
    for (std::size_t i = 1; i < line.size(); ++i) {
        GJamPoint& current = line[i];
        const double angle = std::atan2(current.y - previous.y, current.x - previous.x) + PI;
        ++angles;
        // Angles are compared without wrapping round the circle, on purpose.
        if (angles > 2 && wholeMetreDistance(line.back(), current) <= limit &&
            std::fabs(angle - previousAngle) < halfPI * 0.5) {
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

void placeArrow(const GZoomScales& scales, GJam& jam, std::vector<GJamPoint>& line,
                const GNeighbourFacts& neighbours) {
    // The chain goes on: the next jam draws the arrow.
    if (neighbours.successorWithinReach) return;
    if (line.size() == 1) {
        printMessage("Jam consists of one point.");
        return;
    }
    const int reach = reachOf(scales);
    GArrowPlace place = walkBack(line, scales.arrowNeck, reach);
    const GJamPoint& tip = place.tip;
    const GJamPoint& base = place.base;

    // A short jam on its own gets no arrow.
    if (!neighbours.hasPredecessor && !neighbours.hasSuccessor &&
        wholeMetreDistance(tip, line.front()) <= reach) {
        return;
    }

    const double theta = std::atan2(tip.y - base.y, tip.x - base.x) + PI;
    const GWings wings = arrowWings(tip, scales.arrowLength, arrowHalfAngle, theta);
    const double b = std::atan2(tip.y - base.y, tip.x - base.x) + PI + PI;
    const GJamPoint lineEnd(tip.x - std::cos(b) * scales.arrowNeck,
                            tip.y - std::sin(b) * scales.arrowNeck);

    place.kept.pop_back();
    line = std::move(place.kept);
    line.push_back(lineEnd);

    jam.arrow.empty = false;
    jam.arrow.leftWing = wings.left;
    jam.arrow.rightWing = wings.right;
    jam.arrow.tip = tip;
    jam.arrow.lineEnd = line.back();
}

std::vector<GJamPoint> arrowLine(const GZoomScales& scales, GJam& jam,
                                 const GNeighbourFacts& neighbours) {
    std::vector<GJamPoint> line = offsetPolyline(scales, jam);
    if (scales.zoom <= 14 && jam.polyline.size() > 2) collapseTail(scales, line);
    placeArrow(scales, jam, line, neighbours);
    return line;
}

GArrowPass::GArrowPass(const GJamMap& jams, const GZoomScales& scales_)
    : scales(scales_), neighbours(jams, reachOf(scales_)) {}

void GArrowPass::transformJam(GJam& jam) {
    if (jam.polyline.empty()) return;
    jam.polyline = arrowLine(scales, jam, neighbours.factsFor(jam));
    neighbours.update(jam);
}

void transformLevel(GJamMap& jams, const GZoomScales& scales) {
    if (scales.zoom < FirstArrowZoom) {
        for (auto& entry : jams) entry.second.polyline = offsetPolyline(scales, entry.second);
        return;
    }
    GArrowPass arrows(jams, scales);
    for (auto& entry : jams) arrows.transformJam(entry.second);
}

}  // namespace JamGeometry
