// The process-wide tile renderer: prepares each zoom level's directory and line width, and
// draws and writes every tile's PNG and JSON file. Created once by the driver, which hands
// it to each zoom processor as the level's tile sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "render/band_processes.h"
#include "render/output_file.h"
#include "render/shard.h"
#include "render/surface.h"
#include "render/tile_archive.h"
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
    // The update mode: each level's directory ends up holding exactly this run's tiles; a
    // file whose bytes would not change is left alone (its PNG is not even drawn when its
    // stamp says it was drawn from the same list), tiles no longer touched are removed.
    bool sync = false;
    // Where the tiles go instead of the tree (web grid only): nothing is written under the
    // output root.
    GTileArchive* archive = nullptr;
    // Mapbox Vector Tiles (ZOOM/X/Y.mvt, or gzip-compressed in the archive) instead of PNG
    // images and ".js" records.
    bool vectorTiles = false;
    // The tiles this process renders, syncs and removes (--shard K/N); the others are left
    // to the other processes, and column directories are never removed.
    GShard shard;
    // With several workers, a tile of at least this many line segments (the few large
    // tiles of the low zoom levels) is drawn in blocks by several workers at once, each
    // block on a full-size surface of its own with the strokes that can reach it; the
    // blocks make the same pixels as one drawing.
    std::size_t bandMinimumSegments = 2000;
    // Helper processes that draw and encode the tiles and draw the bands
    // (render/band_processes.h) instead of the workers' threads, when there are some; the
    // threads then write the files.
    GBandProcesses* bandHelpers = nullptr;
};

// What a level did to the tree.
struct GLevelReport {
    int zoom = 0;
    long tiles = 0;      // tiles of the level (files that exist after it)
    long written = 0;    // tiles with a file written
    long unchanged = 0;  // tiles whose files were all left as they were
    long removed = 0;    // tiles of an earlier run no longer touched, removed
    long long bytesWritten = 0;
    double seconds = 0;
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

    // What each level did, in order, and the tiles written with new content or removed
    // ("z/x/y" or "z/column_row", with the suffix), for cache purges.
    const std::vector<GLevelReport>& levelReports() const { return reports; }
    const std::vector<std::string>& expiredTiles() const { return expired; }

    std::string zoomDirectory;
    std::string zoomText;
    GCairo::GDraw draw;
    const std::string& outputRoot;

  private:
    // A tile as the helper processes gave it back: its PNG, blank (skipped), or to be drawn
    // here.
    struct GEncodedTile {
        GBandProcesses::Drawn drawn = GBandProcesses::Drawn::drawHere;
        std::string png;
        bool ready() const { return drawn != GBandProcesses::Drawn::drawHere; }
        bool blank() const { return drawn == GBandProcesses::Drawn::blank; }
    };
    // Draws (unless encoded is ready) and writes one tile on the given surface, leaving the
    // surface clear.
    void renderTileOn(GCairo::GDraw& surface, const GTile& tile, GEncodedTile* encoded = nullptr);
    // The web layout's column directories of the tiles, made and cleaned before any worker
    // writes into them.
    void prepareColumns(const std::vector<const GTile*>& tiles);
    void prepareColumn(int column);
    // The update mode's steps: the tile files of the level as found, one tile, the rest.
    void findExistingTiles();
    void syncTile(GCairo::GDraw& surface, const GTile& tile, const std::string& name,
                  const std::string& relative);
    void removeAbsentTiles();
    void renderAll(const std::vector<const GTile*>& order);
    void archiveTile(GCairo::GDraw& surface, const GTile& tile, GEncodedTile* encoded);
    void vectorTile(const GTile& tile);
    // Draws the tile's pieces on the surface, or copies its pixels when its bands were drawn.
    void drawTile(GCairo::GDraw& surface, const GTile& tile);
    void drawBands(const std::vector<const GTile*>& tiles);
    void noteWritten(const std::string& relative, std::size_t bytes);
    // Writes a tile file of the update mode in place of whatever is at path.
    enum class Replaced { done, notCreated, notWritten };
    Replaced replaceTileFile(const std::string& path, std::string&& bytes, bool exists);
    std::string tileId(const std::string& relative) const;

    GTileLayout layout;
    std::unique_ptr<GDeferredRemoval> replaced;  // the update mode's replaced files
    std::vector<int> preparedColumns;            // sorted
    std::vector<GLevelReport> reports;
    std::vector<std::string> expired;
    int levelStartTicks = 0;
    std::vector<std::string> existingTiles;  // relative names, sorted
    std::vector<std::string> presentTiles;   // written or kept by this run, any order
    std::atomic<long> levelWritten{0};       // tiles written, by any worker
    std::atomic<long long> levelBytes{0};    // of the files written or handed to the archive
    int zoomNumber = 0;
    std::mutex levelLock;                    // guards the lists and counter below
    long levelUnchanged = 0;
    int workers;
    std::vector<std::unique_ptr<GCairo::GDraw>> workerDraws;  // for workers 2..n
    // The pixels of this level's banded tiles: in the helpers' shared memory, or here.
    std::map<const GTile*, const std::uint32_t*> bandedPixels;
    std::vector<std::uint32_t> bandStorage;

    timespec createdAt;  // no temporary file of this run is older
};
