// PMTiles version 3: one file holding a tile pyramid, read by clients over HTTP range
// requests. Tiles are addressed by a Hilbert-curve id; the directories list (id, run of ids,
// offset, length) entries, the root one within the file's first 16 KiB and, for large sets,
// leaf directories after it. Used by the archive output (storing/tile_archive.h).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "storing/output_file.h"

namespace GPMTiles {

// The id of tile (z, x, y): the tiles of lower zooms first, then along the Hilbert curve.
std::uint64_t tileId(int z, std::uint32_t x, std::uint32_t y);

struct GEntry {
    std::uint64_t tileId = 0;
    std::uint64_t offset = 0;  // in the tile data, or in the leaf directories for a leaf
    std::uint32_t length = 0;
    std::uint32_t runLength = 1;  // ids tileId..tileId+runLength-1 share the data; 0: a leaf
};

// A directory as stored before compression: the count, then the id deltas, run lengths,
// lengths and offsets as varints (an offset that follows the previous entry's data is 0,
// any other offset + 1).
std::string directoryBytes(const std::vector<GEntry>& entries);

// The compressed root and leaf directories for entries sorted by id: one root when it fits
// in rootLimit bytes, else leaves of as many entries as it takes for their root to fit.
struct GDirectories {
    std::string root;
    std::string leaves;
    std::size_t leafCount = 0;
};
GDirectories buildDirectories(const std::vector<GEntry>& entries, std::size_t rootLimit);

// gzip of data (the archive's internal compression and the records' tile compression).
std::string gzip(const std::string& data);

enum TileType : std::uint8_t { unknownType = 0, mvt = 1, png = 2 };
enum Compression : std::uint8_t { none = 1, gzipped = 2 };

// What the header says of the tile set's place.
struct GExtent {
    int minZoom = 0, maxZoom = 0, centerZoom = 0;
    double west = -180, south = -85.0511287798, east = 180, north = 85.0511287798;
    double centerLon = 0, centerLat = 0;
};

constexpr std::size_t HeaderBytes = 127;
constexpr std::size_t RootLimit = 16384 - HeaderBytes;

// One archive being written: tiles go to an unnamed scratch file as they come, identical
// ones once; finish() lays the file out as header, root directory, metadata, leaf
// directories and the tile data in id order (clustered), under a temporary name, and renames
// it over path.
class GWriter {
  public:
    // The archive's tile type and compression; throws std::runtime_error("PMTiles - Failed
    // to create " + path).
    GWriter(const std::string& path, std::uint8_t tileType, std::uint8_t tileCompression);
    ~GWriter();
    GWriter(const GWriter&) = delete;
    GWriter& operator=(const GWriter&) = delete;

    // Stores the bytes of tile (z, x, y) as they are (already compressed, if the tile type
    // is). Thread-safe; throws std::runtime_error("PMTiles - Failed to write " + path).
    void add(int z, int x, int y, const std::string& bytes);
    // Writes the whole archive under its temporary name and makes it durable; metadata is
    // the JSON metadata document, the extent's zooms, bounds and centre are the header's.
    void finish(const std::string& metadata, const GExtent& extent);
    // Renames the finished archive over path.
    void publish();

  private:
    [[noreturn]] void fail() const;

    std::string path;
    std::uint8_t tileType;
    std::uint8_t tileCompression;
    int scratch = -1;
    std::mutex lock;  // guards everything below
    std::vector<GEntry> entries;
    std::unordered_map<std::string, std::uint64_t> contentAt;  // digest -> scratch offset
    std::uint64_t scratchEnd = 0;
    std::unique_ptr<GStreamedFile> file;
};

}  // namespace GPMTiles
