// Tiles of a zoom level and the jam pieces on them, in three point forms (metres, pixels,
// centi-pixels), and the ordered tile map. Built by the cutting passes, read by the renderer.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "input/jam.h"
#include "zoom/mercator.h"

struct GPixelArrow {
    bool empty = true;
    GMercator::GPixelPoint leftWing;
    GMercator::GPixelPoint rightWing;
    GMercator::GPixelPoint tip;
};

// A piece's copy of its jam record. The record never changes once cut, so every piece of
// one jam at one zoom level shares the same copy instead of holding its own.
using GJamRecord = std::shared_ptr<const GJam>;

// The record of a default-constructed jam, shared by default-constructed pieces.
const GJamRecord& defaultJamRecord();

struct GTilePiece {
    GTilePiece() = default;
    explicit GTilePiece(GJamRecord record) : jam(std::move(record)) {}

    GJamRecord jam = defaultJamRecord();
    std::vector<GJamPoint> points;
    std::vector<GMercator::GPixelPoint> pixelPoints;
    std::vector<GMercator::GCentiPixelPoint> centiPixelPoints;
    GJamArrow arrow;
    GPixelArrow pixelArrow;
};

// A level that would hold more tiles than allowed: "Too many tiles at zoom Z (more than
// N)." Its own type, so that a caller who set the limit can say why.
class GTooManyTiles : public std::runtime_error {
  public:
    GTooManyTiles(int zoom, std::size_t maximum)
        : std::runtime_error("Too many tiles at zoom " + std::to_string(zoom) + " (more than " +
                             std::to_string(maximum) + ")."),
          zoom(zoom),
          maximum(maximum) {}
    const int zoom;
    const std::size_t maximum;
};

class GTile {
  public:
    GTile(double metresPerTile_, double metresPerPixel_)
        : metresPerTile(metresPerTile_), metresPerPixel(metresPerPixel_) {}

    // Appends a piece with a copy of the jam record (shared, when given as a record).
    GTilePiece& addPiece(const GJam& jam);
    GTilePiece& addPiece(const GJamRecord& jam);
    // Adds the point to the last piece as metres, pixels and centi-pixels of this tile on
    // the default grid.
    void addPoint(const GJamPoint& point);
    // The same with its pixel forms given, as the tile cutter of any grid computes them.
    void addPoint(const GJamPoint& point, const GMercator::GPixelPoint& pixel,
                  const GMercator::GCentiPixelPoint& centiPixel);
    // Tiles are equal when column and row are; throws std::logic_error on self-comparison.
    bool operator==(const GTile& other) const;

    double metresPerTile;
    double metresPerPixel;
    int x = 0;
    int y = 0;
    std::vector<GTilePiece> pieces;
};

// One entry per (column, row), iterated by column, then row, ascending.
class GTileMap {
  public:
    using Key = std::pair<int, int>;
    using Entries = std::map<Key, GTile>;

    // Inserts a copy of tile unless its column and row are present; returns the entry and
    // whether it is new.
    std::pair<GTile&, bool> insert(const GTile& tile);
    std::pair<GTile&, bool> insert(GTile&& tile);
    // The maps of one level made from consecutive content, joined in their order: a tile in
    // several ends with the first one's pieces, then the next's, and so on. Each tile is
    // inserted once where it belongs (a merge of the maps by key, not a search of the
    // whole map per tile).
    static GTileMap joined(std::vector<GTileMap>&& parts);
    // Empties the map, its tiles' pieces (and with them the level's copies of the jams)
    // freed by up to threads threads at once.
    void clear(int threads);

    Entries::const_iterator begin() const { return entries.begin(); }
    Entries::const_iterator end() const { return entries.end(); }
    std::size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }
    // The tile at (column, row), or nullptr.
    const GTile* find(int x, int y) const {
        const auto found = entries.find(Key(x, y));
        return found == entries.end() ? nullptr : &found->second;
    }

  private:
    Entries entries;
};
