// Where a zoom processor hands its level: told the level first, then given its tile map.
// The renderer implements it; the zoom processor knows nothing else of the output.
#pragma once

#include "zoom/tiles.h"

class GTileSink {
  public:
    GTileSink() = default;
    virtual ~GTileSink() = default;
    GTileSink(const GTileSink&) = delete;
    GTileSink& operator=(const GTileSink&) = delete;

    // Before the level's jams are transformed: prepare the level's output.
    virtual void beginZoom(int zoom, double lineWidth) = 0;
    // Every tile of the level, in map order.
    virtual void renderTiles(const GTileMap& tiles) = 0;
    // The level's tile map itself, for a sink that keeps it; renders it by default.
    virtual void takeTiles(GTileMap&& tiles) { renderTiles(tiles); }
    // A later level, already cut, offered before the current level's tiles: the sink may
    // start drawing it now. Its beginZoom and renderTiles come at its turn, with the same
    // tiles (the same map, or one moved from it). False: offer no more levels.
    virtual bool drawAhead(int /*zoom*/, double /*lineWidth*/, const GTileMap& /*tiles*/) {
        return false;
    }
};
