// The process-wide tile renderer: prepares each zoom level's directory and line width, and
// draws and writes every tile's PNG and JSON file. Created once by the driver.
#pragma once

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "render/surface.h"
#include "zoom/tiles.h"

// Decimal text of an int as the classic locale writes it: "-3", "17", "1527".
std::string intToText(int value);

// The renderer could not be allocated.
class GRendererAllocationError : public std::bad_alloc {
  public:
    const char* what() const noexcept override { return "Failed to allocated for singleton."; }
};

class GRenderer {
  public:
    // The one renderer of the process, made by create() and never destroyed.
    static GRenderer* instance;
    static void create(const std::string& outputRoot);
    static void create(const std::string& outputRoot, int workers);

    // workers: how many threads draw and write the tiles of a level (1: this thread only).
    explicit GRenderer(const std::string& outputRoot, int workers = 1);
    GRenderer(const GRenderer&) = delete;
    GRenderer& operator=(const GRenderer&) = delete;

    // Creates root/zoom/ (one level; an existing directory is used as it is) and sets the
    // level's line width.
    void beginZoom(int zoom, double lineWidth);
    // Draws the tile and writes root/zoom/column_row.png and .js.
    void renderTile(const GTile& tile);
    // renderTile for every tile of the map, in map order, or spread over the workers, each
    // with a surface of its own: the files are the same either way. When tiles fail, the
    // failure of the first of them in map order is raised, after every worker has stopped.
    void renderTiles(const GTileMap& tiles);

    std::string zoomDirectory;
    std::string zoomText;
    std::string columnText;
    std::string rowText;
    GCairo::GDraw draw;
    const std::string& outputRoot;

  private:
    // Draws and writes one tile on the given surface; the texts are the caller's own.
    void renderTileOn(GCairo::GDraw& surface, const GTile& tile, std::string& column,
                      std::string& row);

    int workers;
    std::vector<std::unique_ptr<GCairo::GDraw>> workerDraws;  // for workers 2..n
};

// The number of tile workers: JAMTILES_THREADS when set, else the hardware's thread count.
// Throws std::invalid_argument when JAMTILES_THREADS is set but not a positive integer.
int tileWorkersFromEnvironment();
