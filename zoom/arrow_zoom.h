// The two concrete zoom processors: plain jam lines below zoom 13, jam lines ending in
// direction arrows from zoom 13. Constructing one renders its whole zoom level.
#pragma once

#include <memory>

#include "zoom/zoom.h"

namespace JamGeometry {
class GNeighbourIndex;
}

namespace GArrowZoom {

using GZoom = GGeographicZoom::GZoomT<GMercator::GMCalculus>;

template <int WithArrows>
class GArrowZoomT : public GZoom {
  public:
    GArrowZoomT(GJamMap jams, int zoom) : GZoom(std::move(jams), zoom) {
        transformJams();
        buildTiles();
    }

  protected:
    GArrowZoomT(GJamMap jams, int zoom, Detached) : GZoom(std::move(jams), zoom, Detached{}) {}
};

template <>
class GArrowZoomT<1> : public GZoom {
  public:
    GArrowZoomT(GJamMap jams, int zoom);
    ~GArrowZoomT();
    void transformJam(GJam& jam) override;

    // Off: every jam's neighbours are found by a scan of its region, as the reference the
    // index is tested against.
    bool useNeighbourIndex = true;

  protected:
    GArrowZoomT(GJamMap jams, int zoom, Detached);

  private:
    std::unique_ptr<JamGeometry::GNeighbourIndex> neighbours;
};

}  // namespace GArrowZoom
