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
};
