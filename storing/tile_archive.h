// A tile set written as one file per snapshot instead of a tree: MBTiles (SQLite) or
// PMTiles v3. The renderer hands it each tile's PNG and JSON records; the driver commits it
// after the last level, which renames it over its path. Until then the file at the path is
// the previous snapshot's, and a failed or killed run leaves it as it was.
#pragma once

#include <ctime>
#include <memory>
#include <string>

#include "storing/tilejson.h"

class GTileArchive {
  public:
    virtual ~GTileArchive() = default;
    // One tile of the web grid (XYZ numbers): its image and its ".js" text. Safe to call
    // from several threads; throws std::runtime_error when the archive cannot be written.
    virtual void add(int zoom, int x, int y, std::string&& image, std::string&& records) = 0;
    // Writes the rest of the archive and puts it in place; throws std::runtime_error.
    virtual void commit(const GTileSet& tileSet) = 0;
};

enum class GArchiveFormat { mbtiles, pmtiles };

// Starts an archive to be put at path (for PMTiles of PNG tiles also the records' archive
// beside it, recordsArchivePath(path)), first removing what killed runs left of earlier
// temporary files of those names. vectorTiles: the tiles are MVT (stored gzip-compressed,
// with no separate records). Throws std::runtime_error when the file cannot be created.
std::unique_ptr<GTileArchive> openTileArchive(GArchiveFormat format, const std::string& path,
                                              const timespec& runStart, bool vectorTiles = false);

// The PMTiles archive of the JSON records beside an image archive: "NAME.json.pmtiles"
// for "NAME.pmtiles" (NAME.json.pmtiles for any other name too).
std::string recordsArchivePath(const std::string& path);
