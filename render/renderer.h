// The process-wide tile renderer: prepares each zoom level's directory and line width, and
// draws and writes every tile's PNG and JSON file. Created once by the driver, which hands
// it to each zoom processor as the level's tile sink.
#pragma once

#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "render/surface.h"
#include "zoom/tile_sink.h"
#include "zoom/tiles.h"

// Decimal text of an int as the classic locale writes it: "-3", "17", "1527".
std::string intToText(int value);

// The renderer could not be allocated.
class GRendererAllocationError : public std::bad_alloc {
  public:
    const char* what() const noexcept override { return "Failed to allocated for singleton."; }
};

// How the tiles of a tree are named and drawn. The default is the default grid's tree.
struct GTileLayout {
    bool xyzDirectories = false;  // zoom/x/y.png (web grid) instead of zoom/column_row.png
    std::string suffix;           // before the extension: "@2x" for tiles at twice the scale
    int tilePixels = GNumbers::TileSize;
    double arrowLineWidth = 1.0;
    // Tiles that draw nothing get no files (exact cutting lists no such tile, but a sliver
    // of a stroke can cover no pixel enough to show).
    bool skipBlankTiles = false;
};

class GRenderer : public GTileSink {
  public:
    // The one renderer of the process, made by create() and never destroyed.
    static GRenderer* instance;
    static void create(const std::string& outputRoot, int workers = 1,
                       const GTileLayout& layout = GTileLayout());

    // workers: how many threads draw and write the tiles of a level (1: this thread only).
    explicit GRenderer(const std::string& outputRoot, int workers = 1,
                       const GTileLayout& layout = GTileLayout());

    // Creates root/zoom/ (one level; an existing directory is used as it is), removes the
    // temporary files that interrupted runs left in it, and sets the level's line width.
    void beginZoom(int zoom, double lineWidth) override;
    // Draws the tile and writes root/zoom/column_row.png and .js (root/zoom/x/y.png and .js
    // in the web layout).
    void renderTile(const GTile& tile);
    // renderTile for every tile of the map, in map order, or spread over the workers, each
    // with a surface of its own: the files are the same either way. When tiles fail, the
    // failure of the first of them in map order is raised, after every worker has stopped.
    void renderTiles(const GTileMap& tiles) override;

    std::string zoomDirectory;
    std::string zoomText;
    GCairo::GDraw draw;
    const std::string& outputRoot;

  private:
    // Draws and writes one tile on the given surface, leaving the surface clear.
    void renderTileOn(GCairo::GDraw& surface, const GTile& tile);
    // The web layout's column directories of the tiles, made and cleaned before any worker
    // writes into them.
    void prepareColumns(const GTileMap& tiles);
    void prepareColumn(int column);

    GTileLayout layout;
    std::vector<int> preparedColumns;  // sorted
    int workers;
    std::vector<std::unique_ptr<GCairo::GDraw>> workerDraws;  // for workers 2..n
    timespec createdAt;  // no temporary file of this run is older
};
