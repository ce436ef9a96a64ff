#include "jamgeometry/offset.h"

#include <cmath>

#include "base/numbers.h"

namespace JamGeometry {

GSegment offsetSegment(const GJamPoint& start, const GJamPoint& end, double distance) {
    const double a = std::atan2(end.y - start.y, end.x - start.x);
    // A quarter turn clockwise from the direction of travel, added in this order.
    const double b = (a + GNumbers::PI) + GNumbers::halfPI;
    const double ox = distance * std::cos(b);
    const double oy = distance * std::sin(b);
    return GSegment{GJamPoint(start.x + ox, start.y + oy), GJamPoint(end.x + ox, end.y + oy)};
}

std::vector<GJamPoint> offsetPoints(const std::vector<GJamPoint>& polyline, double distance) {
    if (polyline.size() < 2) return polyline;
    std::vector<GJamPoint> result;
    result.reserve(polyline.size());
    GSegment shifted;
    for (std::size_t i = 0; i + 1 < polyline.size(); ++i) {
        shifted = offsetSegment(polyline[i], polyline[i + 1], distance);
        result.push_back(shifted.start);
    }
    result.push_back(shifted.end);
    return result;
}

std::vector<GJamPoint> offsetPolyline(const GZoomScales& scales, const GJam& jam) {
    const double distance = (scales.lineWidth * 0.75) * scales.metresPerPixel;
    // Where traffic keeps left, the same distance the other way: the exact mirror.
    return offsetPoints(jam.polyline, jam.leftHand ? -distance : distance);
}

}  // namespace JamGeometry
