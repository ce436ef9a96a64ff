// The command line: `jamtiles ZOOMS SNAPSHOT.xml OUTPUT_DIR` as it always was, or with
// options first, `jamtiles [OPTIONS] ZOOMS SNAPSHOT.xml OUTPUT_DIR`. Used by the driver.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct GRunOptions {
    // Any option given: the option modes (TileJSON, detailed name messages).
    bool given = false;
    std::string zooms;
    std::string snapshot;
    std::string output;
    int grid = 3395;  // or 3857
    int scale = 1;    // or 2
    bool utf8Names = false;
    std::string attribution;
    int threads = 0;               // 0: JAMTILES_THREADS, or every hardware thread
    std::string bandWorkers = "processes";  // --band-workers: helper processes or threads
    std::size_t maximumTiles = 0;  // 0: JAMTILES_MAX_TILES, or the default
    std::size_t maximumMemoryMiB = 0;  // 0: JAMTILES_MAX_MEMORY_MB, or the default
    bool sync = false;             // update each level's directory in place, under a lock
    bool wait = false;             // wait for another run's lock instead of failing
    bool allowEmpty = false;       // no jam or no level is not an error
    std::string expiredFile;       // where to list the tiles written or removed
    std::string summaryFile;       // where to write the JSON summary
    std::string format = "dir";    // dir: the tree; mbtiles, pmtiles: one archive at output
    std::string tiles = "png";     // png: images and ".js" records; mvt: vector tiles
    int shardIndex = 0;            // --shard K/N: this process's tiles only
    int shardCount = 1;
    std::string drivingSide;       // --driving-side right|left; empty: not given (right)
    std::string leftHandRegions;   // --left-hand-regions FILE: regions that keep left
    std::string styleFile;         // --style FILE: the classes, colours and widths
    bool changes = false;          // --changes: keep OUTPUT_DIR/changes.json (with --sync)
    std::size_t changesKeep = 16;  // runs the change feed keeps
    std::string publicUrl;         // --public-url: the base of tiles.json's URLs, no final "/"
    std::string inputFormat;       // --input xml|geojson|waze; empty: from the content
    std::vector<std::string> properties;  // --property FIELD=NAME, for GeoJSON features
};

// The usage line of the option form.
extern const char* const OptionUsage;

// Whether url can be published as the base of the documents' tile URLs: an absolute
// http(s) URL with a host, no query or fragment (the tile paths are added at its end),
// nothing that would need quoting in JSON or a template.
bool isPublicUrl(const std::string& url);

// Why --public-url url is refused, as the option's message; "" when isPublicUrl(url).
std::string publicUrlRefusal(const std::string& url);

// Reads argv. Returns -1 when the run should go ahead with options filled in, else the
// exit code of a run that ends here: 0 after --help or --version, 1 after the classic
// usage line (fewer than three arguments) or an option error (a one-line message and the
// usage line on standard error).
int parseCommandLine(int argc, char** argv, GRunOptions& options);
