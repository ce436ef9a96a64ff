// Side offset of jam lines: every line moves to the right-hand side of its direction of
// travel (the left-hand side where traffic keeps left) by three quarters of the zoom
// level's line width. Used by both zoom processors.
#pragma once

#include <vector>

#include "input/jam.h"
#include "jamgeometry/zoom_scales.h"

namespace JamGeometry {

struct GSegment {
    GJamPoint start;
    GJamPoint end;
};

// Both end points shifted by distance metres to the right of start -> end.
GSegment offsetSegment(const GJamPoint& start, const GJamPoint& end, double distance);

// The shifted copy of a polyline: each point moves along the normal of the segment leaving
// it, the last along the normal of the segment entering it. Fewer than two points are
// returned unchanged.
std::vector<GJamPoint> offsetPoints(const std::vector<GJamPoint>& polyline, double distance);

// The jam's polyline shifted by (lineWidth * 0.75) * metresPerPixel of the level, to the
// left where the jam's traffic keeps left.
std::vector<GJamPoint> offsetPolyline(const GZoomScales& scales, const GJam& jam);

}  // namespace JamGeometry
