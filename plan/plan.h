// The plan of a run or a server: every choice of the command line as a typed value, built
// once by the driver (driver/options.cpp, driver/serve.cpp), checked across options here,
// then prepared (the zoom range parsed, the style and region list read, the limits taken
// from the environment) and handed down. Nothing below the driver reads an option again.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include "input/jam.h"
#include "input/jam_rules.h"
#include "input/style.h"

// The tile grid: EPSG:3395 (the default, ZOOM/COLUMN_ROW names, cut by runs) or the web
// grid EPSG:3857 (XYZ names, cut exactly).
enum class GGrid { elliptical, web };
// What a tile becomes: PNG images with their ".js" records, or vector tiles.
enum class GTileFormat { png, mvt };
// Where the tiles go: the tree, or one archive.
enum class GContainer { tree, mbtiles, pmtiles };
// --driving-side: not given (right), right or left.
enum class GDrivingSide { notGiven, right, left };

// How the jams are drawn, read from the files the plan names: read before anything is
// written, so that a bad file refuses the run with the tree untouched.
struct GDrawingPlan {
    bool hasStyle = false;
    GStyle style;
    bool leftHand = false;
    std::set<std::string> leftHandRegions;
    std::string side;  // for the documents: "right", "left", "mixed", or "" when not told
};

// The limits, resolved from the options and the environment.
struct GLimits {
    int workers = 1;               // tile workers (threads that read, cut and draw)
    std::size_t maximumTiles = 0;  // most tiles of one level
    std::size_t memoryMiB = 0;     // the memory bound, 0: none
    // The bound as messages name it: "--max-memory N MiB" or "JAMTILES_MAX_MEMORY_MB=N".
    std::string memoryBound;
    // A JAMTILES_MAX_MEMORY_MB that is not a number: said when the bound is applied, after
    // the snapshot is read (the report then says what was read).
    std::string memoryRefusal;
};

struct GPlan {
    // Any option given: the option modes (TileJSON, detailed name messages).
    bool given = false;
    std::string zooms;
    std::string snapshot;
    std::string output;
    GGrid grid = GGrid::elliptical;
    int scale = 1;  // or 2
    GTileFormat tiles = GTileFormat::png;
    GContainer container = GContainer::tree;
    bool utf8Names = false;
    std::string attribution;
    std::string inputFormat = "xml";  // a format of input/input_formats.h, or "auto"
    std::vector<std::string> properties;  // --property FIELD=NAME, for GeoJSON features
    int threads = 0;                   // 0: JAMTILES_THREADS, or every hardware thread
    bool helperProcesses = true;       // --band-workers processes (or threads)
    std::size_t maximumTiles = 0;      // 0: JAMTILES_MAX_TILES, or the default
    std::size_t maximumMemoryMiB = 0;  // 0: JAMTILES_MAX_MEMORY_MB, or the default
    bool sync = false;        // update each level's directory in place, under a lock
    bool wait = false;        // wait for another run's lock instead of failing
    bool allowEmpty = false;  // no jam or no level is not an error
    std::string expiredFile;  // where to list the tiles written or removed
    std::string summaryFile;  // where to write the JSON summary
    int shardIndex = 0;       // --shard K/N: this process's tiles only
    int shardCount = 1;
    GDrivingSide drivingSide = GDrivingSide::notGiven;
    std::string leftHandRegionsFile;  // --left-hand-regions FILE: regions that keep left
    std::string styleFile;            // --style FILE: the classes, colours and widths
    bool changes = false;             // --changes: keep OUTPUT_DIR/changes.json (with --sync)
    bool changesKeepGiven = false;
    std::size_t changesKeep = 16;  // runs the change feed keeps
    std::string publicUrl;         // --public-url: the base of tiles.json's URLs, no final "/"

    // Filled by preparePlan.
    int first = 0;
    int last = 0;
    GDrawingPlan drawing;
    GLimits limits;

    bool web() const { return grid == GGrid::web; }
    // The grid's EPSG code, for the documents.
    int epsg() const { return web() ? 3857 : 3395; }
    bool vectorTiles() const { return tiles == GTileFormat::mvt; }
    // The image encoding's name on the command line and in the tile kinds' table: png, mvt.
    const char* tilesName() const { return vectorTiles() ? "mvt" : "png"; }
    bool archive() const { return container != GContainer::tree; }
    // The container's name on the command line: dir, mbtiles, pmtiles.
    const char* containerName() const;
    // The update modes and shards cut every level before the first tile is written.
    bool checksLevelsFirst() const { return sync || archive() || shardCount > 1; }
    // The degrees-to-metres of the grid, for the reader.
    GProjection projection() const;
    // How the reader reads names and colours and sides the jams (drawing must be prepared).
    GReaderSettings readerSettings() const;
    // A style's line width at zoom (pixels at scale 1), or 0: the grid's.
    double lineWidthAt(int zoom) const;
};

// Whether url can be published as the base of the documents' tile URLs: an absolute
// http(s) URL with a host, no query or fragment (the tile paths are added at its end),
// nothing that would need quoting in JSON or a template.
bool isPublicUrl(const std::string& url);

// Why --public-url url is refused, as the option's message; "" when isPublicUrl(url).
std::string publicUrlRefusal(const std::string& url);

// The first refusal of the batch's options taken together (the message without the
// program's name), or empty; a public URL's final slashes are dropped.
std::string batchRefusal(GPlan& plan);
// The same for the server's; the zoom range is parsed too.
std::string serveRefusal(GPlan& plan);

// Parses the zoom range; throws std::invalid_argument with the batch's message (also for
// an empty range of the option modes without --allow-empty).
void prepareZoomRange(GPlan& plan);
// Reads the style and the region list; throws with their messages.
void prepareDrawing(GPlan& plan);
// Resolves the limits from the options and the environment (the memory default of the
// option modes, which the server shares); throws std::invalid_argument for an environment
// value that is not a positive integer.
void prepareLimits(GPlan& plan);
