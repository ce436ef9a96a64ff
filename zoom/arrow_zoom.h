// The two concrete zoom processors: plain jam lines below zoom 13, jam lines ending in
// direction arrows from zoom 13. Constructing one renders its whole zoom level. Both take
// the grid's calculus, the default grid unless told.
#pragma once

#include <cstddef>
#include <utility>

#include "jamgeometry/arrows.h"
#include "zoom/mercator.h"
#include "zoom/tile_cutter.h"
#include "zoom/zoom.h"

namespace GArrowZoom {

using GZoom = GGeographicZoom::GZoomT<GMercator::GMCalculus>;

template <int WithArrows, class Calculus = GMercator::GMCalculus>
class GArrowZoomT : public GGeographicZoom::GZoomT<Calculus> {
  public:
    GArrowZoomT(GJamMap jams, int zoom, GTileSink& sink,
                std::size_t maximumTiles = GGeographicZoom::DefaultMaximumTiles, int scale = 1,
                bool reportTime = true, double lineWidth = 0, int cutThreads = 1)
        : GGeographicZoom::GZoomT<Calculus>(std::move(jams), zoom, sink, maximumTiles, scale,
                                            reportTime, lineWidth, cutThreads) {
        this->processLevel();
    }
};

template <class Calculus>
class GArrowZoomT<1, Calculus> : public GGeographicZoom::GZoomT<Calculus> {
  public:
    // The pass indexes the level's copy of the jams before any of them is transformed.
    GArrowZoomT(GJamMap jams, int zoom, GTileSink& sink,
                std::size_t maximumTiles = GGeographicZoom::DefaultMaximumTiles, int scale = 1,
                bool reportTime = true, double lineWidth = 0, int cutThreads = 1)
        : GGeographicZoom::GZoomT<Calculus>(std::move(jams), zoom, sink, maximumTiles, scale,
                                            reportTime, lineWidth, cutThreads),
          arrows(this->jams, this->scales) {
        this->processLevel();
    }

    void transformJam(GJam& jam) override { arrows.transformJam(jam); }

  private:
    JamGeometry::GArrowPass arrows;
};

}  // namespace GArrowZoom
