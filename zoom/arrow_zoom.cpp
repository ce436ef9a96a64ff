#include "zoom/arrow_zoom.h"

#include <utility>

namespace GArrowZoom {

// The pass indexes the level's copy of the jams before any of them is transformed.
GArrowZoomT<1>::GArrowZoomT(GJamMap jams_, int zoom, GTileSink& sink, std::size_t maximumTiles)
    : GZoom(std::move(jams_), zoom, sink, maximumTiles), arrows(jams, scales) {
    processLevel();
}

void GArrowZoomT<1>::transformJam(GJam& jam) { arrows.transformJam(jam); }

}  // namespace GArrowZoom
