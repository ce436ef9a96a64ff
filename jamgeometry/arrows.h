// Direction arrows from zoom 13: the end of each chain of jams gets a filled arrowhead and
// its line is cut back inside it. Used by the arrow form of the zoom processor.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "input/jam.h"
#include "jamgeometry/neighbour_index.h"
#include "jamgeometry/zoom_scales.h"

namespace JamGeometry {

// From this zoom level on, chains of jams end in arrowheads.
constexpr int FirstArrowZoom = 13;

using DirectionSignature = std::pair<std::int16_t, std::int16_t>;

// Euclidean distance truncated to whole metres. A distance that does not fit an int, or is
// not a number, counts as INT_MAX: never nearer than the starting best, never within reach.
int wholeMetreDistance(const GJamPoint& a, const GJamPoint& b);

// (-1 or +1, -1 or +1): the signs of the last point minus the first, zero counting as +1.
DirectionSignature directionSignature(const std::vector<GJamPoint>& polyline);

// The whole-metre reach of the continuation test at the level's scale; a line that is not
// part of a chain and no longer than this from tip to start gets no arrow either.
int reachOf(const GZoomScales& scales);

// Zoom 13 and 14: pulls back near-straight vertices close to the end of the line.
void collapseTail(const GZoomScales& scales, std::vector<GJamPoint>& line);

// May fill jam.arrow and cut line back inside the arrowhead, given what the jam's
// neighbours are.
void placeArrow(const GZoomScales& scales, GJam& jam, std::vector<GJamPoint>& line,
                const GNeighbourFacts& neighbours);

// The jam's line at an arrow level: offset, its tail collapsed at zoom 13 and 14, and cut
// back for the arrowhead that placeArrow records in the jam.
std::vector<GJamPoint> arrowLine(const GZoomScales& scales, GJam& jam,
                                 const GNeighbourFacts& neighbours);

struct GWings {
    GJamPoint left;
    GJamPoint right;
};
GWings arrowWings(const GJamPoint& tip, double length, double halfAngle, double axisAngle);

// The arrow transform of one level, jam by jam in map order: each jam sees the jams before
// it transformed and those after it as read, through an index that follows every change.
class GArrowPass {
  public:
    // Indexes jams as they stand; they must outlive the pass.
    GArrowPass(const GJamMap& jams, const GZoomScales& scales);

    // Replaces the jam's polyline by its arrow line and updates the index.
    void transformJam(GJam& jam);

  private:
    GZoomScales scales;
    GNeighbourIndex neighbours;
};

// The transform of a whole level in map order, as its zoom processor applies it: the side
// offset below FirstArrowZoom, the arrow pass from it. For tests, fuzzers and benchmarks
// that run a level's steps one by one.
void transformLevel(GJamMap& jams, const GZoomScales& scales);

}  // namespace JamGeometry
