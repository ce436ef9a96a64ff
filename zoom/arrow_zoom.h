// The two concrete zoom processors: plain jam lines below zoom 13, jam lines ending in
// direction arrows from zoom 13. Constructing one renders its whole zoom level.
#pragma once

#include "jamgeometry/arrows.h"
#include "zoom/mercator.h"
#include "zoom/tile_cutter.h"
#include "zoom/zoom.h"

namespace GArrowZoom {

using GZoom = GGeographicZoom::GZoomT<GMercator::GMCalculus>;

template <int WithArrows>
class GArrowZoomT : public GZoom {
  public:
    GArrowZoomT(GJamMap jams, int zoom, GTileSink& sink,
                std::size_t maximumTiles = GGeographicZoom::DefaultMaximumTiles)
        : GZoom(std::move(jams), zoom, sink, maximumTiles) {
        processLevel();
    }
};

template <>
class GArrowZoomT<1> : public GZoom {
  public:
    GArrowZoomT(GJamMap jams, int zoom, GTileSink& sink,
                std::size_t maximumTiles = GGeographicZoom::DefaultMaximumTiles);
    void transformJam(GJam& jam) override;

  private:
    JamGeometry::GArrowPass arrows;
};

}  // namespace GArrowZoom
