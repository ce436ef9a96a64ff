#include "zoom/zoom.h"

#include <iostream>
#include <utility>

#include "base/platform.h"
#include "jamgeometry/offset.h"
#include "zoom/mercator.h"
#include "zoom/stroke_cutter.h"
#include "zoom/tile_cutter.h"
#include "zoom/web_mercator.h"

namespace GGeographicZoom {

template <class Calculus>
GZoomT<Calculus>::GZoomT(GJamMap jams_, int zoom, GTileSink& sink_, std::size_t maximumTiles_,
                         int scale, bool reportTime_, double lineWidth, int cutThreads_)
    : zoomStartTicks(platform::tickCount()),
      scales(GZoomScales::of<Calculus>(zoom, scale, lineWidth)),
      jams(std::move(jams_)),
      sink(sink_),
      maximumTiles(maximumTiles_),
      reportTime(reportTime_),
      cutThreads(cutThreads_) {
    sink.beginZoom(zoom, scales.lineWidth);
}

void printLevelTime(int startTicks) {
    std::cout << "Rendered for " << (platform::tickCount() - startTicks) / 1000.0 << " secs"
              << std::endl;
}

template <class Calculus>
GZoomT<Calculus>::~GZoomT() {
    if (reportTime) printLevelTime(zoomStartTicks);
}

template <class Calculus>
void GZoomT<Calculus>::transformJam(GJam& jam) {
    jam.polyline = JamGeometry::offsetPolyline(scales, jam);
}

template <class Calculus>
void GZoomT<Calculus>::processLevel() {
    // Each jam is changed before the next is visited: the arrow form relies on seeing the
    // jams before this one transformed and those after it untouched.
    for (auto& entry : jams) transformJam(entry.second);
    GCutterFor<Calculus> cutter(scales, maximumTiles);
    GTileMap tiles;
    if constexpr (Calculus::strokeCutting) {
        tiles = cutter.cutAll(jams, cutThreads);
    } else {
        tiles = cutter.cutAll(jams);  // its runs are linked across jams
    }
    sink.takeTiles(std::move(tiles));
}

template class GZoomT<GMercator::GMCalculus>;
template class GZoomT<GWebMercator::GWMCalculus>;

}  // namespace GGeographicZoom
