// The renderer: the one path every tile of a level takes, whatever the output.
// For each tile in map order: the digest of its draw list (when the store compares them),
// the store's answer whether it needs the image, the drawing (drawing/), the encoding chosen
// for the run (encoding/), and the store (storing/), which writes or keeps the files.
// Made by the driver for a run, which hands it to each zoom processor as the level's sink,
// and by the server for the tiles it draws on request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/text.h"
#include "drawing/band_processes.h"
#include "drawing/surface.h"
#include "encoding/tile_encoding.h"
#include "storing/shard.h"
#include "storing/tile_store.h"
#include "zoom/tile_sink.h"
#include "zoom/tiles.h"

// The renderer could not be allocated.
class GRendererAllocationError : public std::bad_alloc {
  public:
    const char* what() const noexcept override { return "Failed to allocated for singleton."; }
};

// How the tiles of a run are drawn and which of them this process renders.
struct GTileLayout {
    int tilePixels = GNumbers::TileSize;
    double arrowLineWidth = 1.0;
    // The tiles this process renders (--shard K/N); the store looks only at those.
    GShard shard;
    // With several workers, a tile of at least this many line segments (the few large
    // tiles of the low zoom levels) is drawn in blocks by several workers at once, each
    // block on a full-size surface of its own with the strokes that can reach it; the
    // blocks make the same pixels as one drawing.
    std::size_t bandMinimumSegments = 2000;
    // Helper processes that draw and encode the tiles and draw the bands
    // (drawing/band_processes.h) instead of the workers' threads, when there are some; the
    // threads then hand the tiles to the store.
    GBandProcesses* bandHelpers = nullptr;
    // Drawn under every line and arrowhead (a style's), in pixels of the tile.
    GCairo::GOutline outline;
};

class GRenderer : public GTileSink {
  public:
    // A renderer that lasts as long as the process (never destroyed: a run ends with the
    // process, which need not free the surfaces one by one), for the run of the program.
    // Throws GRendererAllocationError.
    static GRenderer& create(const std::string& outputRoot, GTileStore& store,
                             const GTileEncoding& encoding, int workers = 1,
                             const GTileLayout& layout = GTileLayout());

    // workers: how many threads take the tiles of a level (1: this thread only).
    GRenderer(const std::string& outputRoot, GTileStore& store, const GTileEncoding& encoding,
              int workers = 1, const GTileLayout& layout = GTileLayout());

    // Begins the level in the store and sets the level's line width.
    void beginZoom(int zoom, double lineWidth) override;
    // One tile through the whole path.
    void renderTile(const GTile& tile);
    // Every tile of the map this process renders, in map order, or spread over the workers,
    // each with a surface of its own: the store gets the same either way. When tiles fail,
    // the failure of the first of them in map order is raised, after every worker has
    // stopped.
    void renderTiles(const GTileMap& tiles) override;
    // With helper processes, and a store that compares nothing before it is told a level's
    // tiles, a round of the helpers goes on through the later levels offered: they draw and
    // encode those while this level's tiles are stored, instead of waiting for each level
    // to end (the low levels have a few tiles each, of very different cost).
    bool drawAhead(int zoom, double lineWidth, const GTileMap& tiles) override;
    // One tile of a level at the given line width, on this renderer's own surface, through
    // the same path to the store: for a server that draws each tile when it is asked for.
    // With several workers a large tile is drawn in blocks by all of them. Keeps no level
    // report; not to be mixed with a level begun by beginZoom.
    void renderRequested(int zoom, double lineWidth, const GTile& tile);

    // What each level did, in order.
    const std::vector<GLevelReport>& levelReports() const { return reports; }
    // Each level's tile of the most pieces (the first of them in map order), where the jams
    // are densest: what a map opens on.
    struct GDensestTile {
        int zoom, x, y;
        std::size_t pieces;
    };
    const std::vector<GDensestTile>& densestTiles() const { return densest; }

    std::string zoomDirectory;  // ROOT/ZOOM/, as the tree names the level
    std::string zoomText;
    GCairo::GDraw draw;
    const std::string& outputRoot;

  private:
    // A tile as the helper processes gave it back.
    struct GHelperTile {
        GBandProcesses::Drawn drawn = GBandProcesses::Drawn::drawHere;
        std::string png;
        const std::uint32_t* pixels = nullptr;  // its blocks, drawn by them
    };
    // A level of the helpers' open round: its tiles from first on, in the workers' order.
    struct GRoundLevel {
        int zoom;
        std::size_t first;
        std::vector<const GTile*> order;
        std::vector<char> banded;  // drawn in blocks
    };
    // A later level offered to the next round.
    struct GAheadLevel {
        int zoom;
        double lineWidth;
        std::vector<const GTile*> order;
    };
    // The path of tile k of order on the given surface, leaving the surface clear, also
    // when it fails.
    void renderOn(GCairo::GDraw& surface, std::size_t k, GHelperTile* helped);
    // Draws the tile's pieces on the surface, or copies its pixels: those given, or its
    // bands' when they were drawn.
    void drawTile(GCairo::GDraw& surface, const GTile& tile, const std::uint32_t* pixels);
    // This process's tiles of a level of the map, in the order the workers take them, and
    // their places in map order (none: the same order).
    void levelOrder(int zoom, const GTileMap& tiles, std::vector<const GTile*>& tileOrder,
                    std::vector<std::size_t>& tileRanks) const;
    // The blocks each wanted tile is drawn in by several workers at once (none: whole).
    std::vector<std::vector<GCairo::GPixelBlock>> blocksOf(const std::vector<const GTile*>& tiles,
                                                           const std::vector<char>& wanted) const;
    // The level through the helpers' round that covers it, or a round begun for it and the
    // levels offered; false when no round could begin.
    bool renderFromRound(GBandProcesses& helpers);
    void endRound();
    // Tells the store the level's tiles, once.
    void prepareStore();
    // The tiles of order, through the store's level.
    void renderLevel();
    // With several workers and a directory per column: order interleaved across the
    // columns, ranks set to each tile's place in map order.
    static void spreadOverColumns(std::vector<const GTile*>& tileOrder,
                                  std::vector<std::size_t>& tileRanks);
    void drawBands();
    void renderAll();
    GCairo::GDraw& surfaceOf(std::size_t worker) {
        return worker == 0 ? draw : *workerDraws[worker - 1];
    }

    GTileStore& store;
    const GTileEncoding& encoding;
    GTileLayout layout;
    int workers;
    std::vector<std::unique_ptr<GCairo::GDraw>> workerDraws;  // for workers 2..n
    std::vector<GLevelReport> reports;
    std::vector<GDensestTile> densest;
    int zoomNumber = 0;
    int levelStartTicks = 0;
    // The level's tiles of this process, in map order, and what the path knows of each.
    std::vector<const GTile*> order;
    std::vector<std::size_t> ranks;  // each tile's place in map order; empty: order is it
    std::vector<GTileId> ids;
    std::vector<GTileId> mapOrder;   // ids in map order
    bool prepared = false;           // the store told them
    std::vector<GDigest> digests;    // when the store compares them
    std::vector<char> imageWanted;   // the store's answer
    // The pixels of this level's banded tiles: in the helpers' shared memory, or here.
    std::map<const GTile*, const std::uint32_t*> bandedPixels;
    std::vector<std::uint32_t> bandStorage;
    // The levels of the helpers' open round still to come, and the offers for the next.
    bool roundOpen = false;
    std::vector<GRoundLevel> roundLevels;
    std::vector<GAheadLevel> aheadLevels;
};
