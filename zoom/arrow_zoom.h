// The two concrete zoom processors: plain jam lines below zoom 13, jam lines ending in
// direction arrows from zoom 13. Constructing one renders its whole zoom level.
#pragma once

#include "zoom/zoom.h"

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
    GArrowZoomT(GJamMap jams, int zoom) : GZoom(std::move(jams), zoom) {
        transformJams();
        buildTiles();
    }
    void transformJam(GJam& jam) override;

protected:
    GArrowZoomT(GJamMap jams, int zoom, Detached) : GZoom(std::move(jams), zoom, Detached{}) {}
};

}  // namespace GArrowZoom
