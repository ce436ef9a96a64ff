// A cut level as the server keeps it: its tiles in one array sorted by column, then row,
// each tile's pieces an index range of one array of pieces, each piece's points a range of
// one array of pixel points, its arrowhead an index into one array of arrows, its jam an
// index into the snapshot's table of records. The hundredths of a pixel of the records are
// rounded from the pixels where the level's grid makes them so (the web grid), else kept;
// a level of scale 1 that scale 2 doubles keeps scale 2's hundredths the same way. A
// request's tile is made from it into a GTile equal to the one the cut made (the metres,
// which only the cutting reads, left out).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

#include "zoom/mercator.h"
#include "zoom/tiles.h"

// The records of a snapshot's jams without their geometry, which the pieces of every
// level name by their index.
using GJamTable = std::vector<GJamRecord>;

class GCompactLevel {
  public:
    static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();

    // The cut tiles of zoom at scale 1 or 2 of the calculus's grid. jamIndex: a record's
    // jam id to its place in the table (every piece's jam is there); withDoubled: keeps what
    // scale 2 needs to be this level doubled, when every piece keeps its metres beside its
    // pixels (doubles() says whether it could). Throws std::length_error on a level too
    // large for its indices.
    template <class Calculus>
    static GCompactLevel of(const GTileMap& tiles, int zoom,
                            const std::unordered_map<std::int32_t, std::uint32_t>& jamIndex,
                            bool withDoubled);

    // The level of parts compacted in turn, each cut from jams that come after the previous
    // part's in map order, all of one zoom and scale and made with the same withDoubled: a
    // tile in several parts keeps the pieces of each part in turn (as GTileMap::append
    // orders them), so the level equals the one compacted from the appended cut. At least
    // one part. Throws std::length_error on a level too large for its indices.
    static GCompactLevel merge(std::vector<GCompactLevel>&& parts);

    std::size_t size() const { return tiles.empty() ? 0 : tiles.size() - 1; }
    bool doubles() const { return doubled; }
    // The index of the tile at (column, row), or none.
    std::size_t find(int x, int y) const;
    int column(std::size_t k) const { return tiles[k].x; }
    int row(std::size_t k) const { return tiles[k].y; }
    // The k-th tile as the cut made it (its pieces without metres), into into.
    void tile(std::size_t k, const GJamTable& jams, GTile& into) const;
    // The same at scale 2: every pixel coordinate doubled, the records' hundredths those of
    // scale 2. Only when doubles().
    void doubledTile(std::size_t k, const GJamTable& jams, GTile& into) const;
    // The bytes its arrays hold.
    std::size_t bytes() const;

  private:
    struct Tile {
        int x = 0;
        int y = 0;
        std::uint32_t firstPiece = 0;
    };
    struct Piece {
        std::uint32_t jam = 0;
        std::uint32_t firstPoint = 0;
        std::uint32_t arrow = 0;  // 1 + its index in arrows; 0: none
    };
    // A sentinel ends each of tiles and pieces: an entry's range ends where the next begins.
    std::vector<Tile> tiles;
    std::vector<Piece> pieces;
    std::vector<GMercator::GPixelPoint> pixels;
    std::vector<GMercator::GCentiPixelPoint> centi;         // empty: rounded from pixels
    std::vector<GMercator::GCentiPixelPoint> doubledCenti;  // empty: rounded from pixels doubled
    std::vector<GPixelArrow> arrows;
    double metresPerTile = 0;
    double metresPerPixel = 0;
    bool centiFromPixels = false;
    bool doubled = false;
    bool doubledFromPixels = false;

    void fill(std::size_t k, const GJamTable& jams, GTile& into, bool twice) const;
    // Ends tiles and pieces with their sentinels and trims every array to its size.
    void seal();
};
