// The cutting of one level's jam lines into tiles, in three passes: runs (the consecutive
// points of a jam on one tile, and arrowheads reaching into other tiles), joined runs (runs
// with the border points that link them, and the tiles a segment crosses in between) and
// the tile map. Used by the zoom processor; tests drive the passes one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_set>
#include <vector>

#include "input/jam.h"
#include "jamgeometry/zoom_scales.h"
#include "zoom/tiles.h"

namespace GGeographicZoom {

using JamGeometry::GZoomScales;

// The most tiles one level may have unless the run sets another limit. Real snapshots stay
// far below it; a few corrupt vertices would otherwise exhaust memory and disk.
constexpr std::size_t DefaultMaximumTiles = 4000000;

template <class Calculus>
class GTileCutter {
  public:
    explicit GTileCutter(const GZoomScales& scales, std::size_t maximumTiles = DefaultMaximumTiles);

    // All three passes over the jams in map order; each pass's records are freed as soon as
    // the next pass has taken what it needs.
    GTileMap cutAll(const GJamMap& jams);

    // Pass 1, one jam: appends its runs.
    void cutJam(const GJam& jam);
    // Pass 2: links consecutive runs of one jam; throws std::invalid_argument when a segment
    // spans more than 65,536 tiles, and std::runtime_error as soon as the level would have
    // more than maximumTiles tiles.
    void joinRuns();
    // Pass 3: files every joined run under its tile, moving its piece away. The tile columns
    // of a jam continued across the antimeridian wrap round the world, so its line lands on
    // the tiles at the other edge.
    void distributeRuns();

    const std::deque<GTile>& runs() const { return runList; }
    const std::vector<GTile>& joinedRuns() const { return joinedList; }
    const GTileMap& tiles() const { return tileMap; }

  private:
    GTile tileAt(const GJamPoint& point) const;
    void cutPoint(const GJamRecord& jam, const GJamPoint& point);
    void cutArrow(GTile& run, const GJam& jam, const GJamPoint& point);
    void addArrowRun(const GJamPoint& corner, const GTilePiece& piece);
    void bridgeRuns(GTile& last, GTile& current);
    void addInBetweenTile(int column, int row, const GJamRecord& jam, const GJamPoint& last,
                          const GJamPoint& first);
    GMercator::GPixelPoint pixelOn(const GJamPoint& point, int column, int row) const;
    GMercator::GCentiPixelPoint centiPixelOn(const GJamPoint& point, int column, int row) const;
    void addPoint(GTile& run, const GJamPoint& point) const;
    GPixelArrow pixelArrowOn(const GJamArrow& arrow, int column, int row) const;
    void appendJoined(const GTile& run);
    void appendJoined(GTile&& run);
    int tileColumn(int column, const GJam& jam) const;
    void countTile(int column, int row, const GJam& jam);

    GZoomScales scales;
    std::size_t maximumTiles;
    std::unordered_set<std::uint64_t> tilesSeen;
    std::deque<GTile> runList;  // a deque keeps references to its runs valid while it grows
    std::vector<GTile> joinedList;
    GTileMap tileMap;
};

}  // namespace GGeographicZoom
