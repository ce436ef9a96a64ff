// Direction arrows from zoom 13: the end of each chain of jams gets a filled arrowhead and
// its line is cut back inside it. Used by the arrow form of the zoom processor.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "jamgeometry/neighbour_index.h"
#include "jamgeometry/offset.h"
#include "zoom/arrow_zoom.h"

namespace JamGeometry {

using DirectionSignature = std::pair<std::int16_t, std::int16_t>;

// Euclidean distance truncated to whole metres. A distance that does not fit an int, or is
// not a number, counts as INT_MAX: never nearer than the starting best, never within reach.
int wholeMetreDistance(const GJamPoint& a, const GJamPoint& b);

// (-1 or +1, -1 or +1): the signs of the last point minus the first, zero counting as +1.
DirectionSignature directionSignature(const std::vector<GJamPoint>& polyline);

// The nearest jam of the same region and direction whose first point is nearest to the
// jam's last point (successor) or whose last point is nearest to its first (predecessor);
// zoom.jams.end() when there is none. Reads the jams as they stand during the pass.
GJamMap::const_iterator findSuccessor(const GZoom& zoom, const GJam& jam);
GJamMap::const_iterator findPredecessor(const GZoom& zoom, const GJam& jam);

// Zoom 13 and 14: pulls back near-straight vertices close to the end of the line.
void collapseTail(const GZoom& zoom, std::vector<GJamPoint>& line);

// The neighbour facts the arrow needs, by a scan of the jam's region.
GNeighbourFacts neighbourFacts(const GZoom& zoom, const GJam& jam);

// May fill jam.arrow and cut line back inside the arrowhead; the neighbours are found by a
// scan of the region, or given.
void placeArrow(const GZoom& zoom, GJam& jam, std::vector<GJamPoint>& line);
void placeArrow(const GZoom& zoom, GJam& jam, std::vector<GJamPoint>& line,
                const GNeighbourFacts& neighbours);

// The whole-metre reach of the continuation test at the zoom processor's scale.
int reachOf(const GZoom& zoom);

struct GWings {
    GJamPoint left;
    GJamPoint right;
};
GWings arrowWings(const GJamPoint& tip, double length, double halfAngle, double axisAngle);

}  // namespace JamGeometry
