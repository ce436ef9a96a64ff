// The two concrete zoom processors: plain jam lines below zoom 13, jam lines ending in
// direction arrows from zoom 13. Constructing one renders its whole zoom level.
#pragma once

#include "jamgeometry/arrows.h"
#include "zoom/mercator.h"
#include "zoom/zoom.h"

namespace GArrowZoom {

using GZoom = GGeographicZoom::GZoomT<GMercator::GMCalculus>;

template <int WithArrows>
class GArrowZoomT : public GZoom {
  public:
    GArrowZoomT(GJamMap jams, int zoom, GTileSink& sink) : GZoom(std::move(jams), zoom, sink) {
        processLevel();
    }
};

template <>
class GArrowZoomT<1> : public GZoom {
  public:
    GArrowZoomT(GJamMap jams, int zoom, GTileSink& sink);
    void transformJam(GJam& jam) override;

  private:
    JamGeometry::GArrowPass arrows;
};

}  // namespace GArrowZoom
