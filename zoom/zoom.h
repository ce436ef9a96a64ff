// The processor of one zoom level: copies the jams, transforms them, cuts them into tiles
// and hands every tile to the renderer, all inside its constructor. Created by the driver
// once per level; its two concrete forms are in zoom/arrow_zoom.h.
#pragma once

#include <deque>
#include <vector>

#include "input/jam_reader.h"
#include "zoom/mercator.h"
#include "zoom/tiles.h"

class GRenderer;

namespace GGeographicZoom {

template <class Calculus>
class GZoomT {
  public:
    GZoomT(GJamMap jams, int zoom);
    // Not virtual: processors are always held and destroyed by their own type.
    ~GZoomT();
    GZoomT(const GZoomT&) = delete;
    GZoomT& operator=(const GZoomT&) = delete;

    // The side offset of the jam line; the arrow form extends it.
    virtual void transformJam(GJam& jam);

    int zoomStartTicks;
    int zoom;
    GJamMap jams;
    std::deque<GTile> runs;  // a deque keeps references to its runs valid while it grows
    std::vector<GTile> joinedRuns;
    GTileMap tiles;
    GRenderer* renderer;
    double metresPerTile;
    double metresPerPixel;
    double lineWidth;
    double arrowLength;
    double arrowNeck;

    void transformJams();
    // Cuts, joins and distributes the jams, then renders every tile.
    void buildTiles();
    // Cuts, joins and distributes only; tests and benchmarks use it without the renderer.
    void buildTileMap();

    void cutJam(const GJam& jam);
    void cutPoint(const GJamRecord& jam, const GJamPoint& point);
    void cutArrow(GTile& run, const GJam& jam, const GJamPoint& point);
    void addArrowRun(const GJamPoint& corner, const GTilePiece& piece);
    void joinRuns();
    void bridgeRuns(GTile& last, GTile& current);
    void distributeRuns();

  protected:
    // For processors that do not render: no directory, no renderer, no time line.
    struct Detached {};
    GZoomT(GJamMap jams, int zoom, Detached);

  private:
    void setScales();
    GTile tileAt(const GJamPoint& point) const;
    bool printsTime;
};

}  // namespace GGeographicZoom
