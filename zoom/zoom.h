// The processor of one zoom level: copies the jams, transforms them, cuts them into tiles
// and hands the tile map to its sink, all inside the constructor of its concrete form
// (zoom/arrow_zoom.h); the destructor prints the level's time. Created by the driver once
// per level. Its steps are pieces of their own: the scales (jamgeometry/zoom_scales.h),
// the geometry (jamgeometry/) and the tile cutter (zoom/tile_cutter.h).
#pragma once

#include <cstddef>

#include "input/jam.h"
#include "jamgeometry/zoom_scales.h"
#include "zoom/tile_sink.h"

namespace GGeographicZoom {

using JamGeometry::GZoomScales;

// Prints a level's last console line, "Rendered for S secs", S the seconds since startTicks.
void printLevelTime(int startTicks);

template <class Calculus>
class GZoomT {
  public:
    // Starts the level's clock and has the sink begin the level. The level fails when it
    // would have more than maximumTiles tiles; scale 2 draws it at twice the pixel size.
    // Without reportTime, the destructor prints nothing (a level cut ahead of its turn).
    // lineWidth: a style's width for the level (0: the grid's). cutThreads: how many
    // threads may cut the level where the grid's cutting allows it (the exact cut).
    GZoomT(GJamMap jams, int zoom, GTileSink& sink, std::size_t maximumTiles, int scale = 1,
           bool reportTime = true, double lineWidth = 0, int cutThreads = 1);
    virtual ~GZoomT();
    GZoomT(const GZoomT&) = delete;
    GZoomT& operator=(const GZoomT&) = delete;

    // The side offset of the jam line; the arrow form replaces it.
    virtual void transformJam(GJam& jam);

  protected:
    // Transforms every jam in map order, cuts the level and hands its tiles to the sink.
    // Called by the most-derived constructor, once its own transform is ready.
    void processLevel();

    int zoomStartTicks;
    const GZoomScales scales;
    GJamMap jams;

  private:
    GTileSink& sink;
    std::size_t maximumTiles;
    bool reportTime;
    int cutThreads;
};

}  // namespace GGeographicZoom
