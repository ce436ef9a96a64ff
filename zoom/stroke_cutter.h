// Exact cutting: every segment of a jam line goes to exactly the tiles that its stroke
// (line width, round caps) touches, and an arrowhead to the tiles its stroked triangle
// touches; no tile gets a piece that draws nothing on it, and a stroke reaching into a tile
// that holds no vertex is drawn there too. The cutting policy of grids that no stored file
// relies on (GWMCalculus::strokeCutting); the default grid keeps GTileCutter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "input/jam.h"
#include "jamgeometry/zoom_scales.h"
#include "zoom/tile_cutter.h"
#include "zoom/tiles.h"

namespace GGeographicZoom {

// Where each of at most parts runs of consecutive jams begins, the runs of about equal
// points: a jam's pieces depend on that jam alone, so such runs are cut at once.
std::vector<GJamMap::const_iterator> partStarts(const GJamMap& jams, std::size_t parts);

template <class Calculus>
class GStrokeCutter {
  public:
    explicit GStrokeCutter(const GZoomScales& scales,
                           std::size_t maximumTiles = DefaultMaximumTiles);

    // Every jam in map order; throws std::invalid_argument("Jam segment spans too many
    // tiles.") for a segment across more than 65,536 tiles and std::runtime_error when the
    // level would have more than maximumTiles tiles. With several threads the map is cut in
    // parts at once, with the same tiles, pieces and failures as by one.
    GTileMap cutAll(const GJamMap& jams, int threads = 1);
    // The jams as transformed(jam) gives each (a copy with the level's line), cut in parts
    // by threads at once, with no transformed copy of the whole map; false when a part
    // fails or the level is over the limit (cutAll of the transformed map then fails where
    // one thread does).
    bool cutTransformedInParts(const GJamMap& jams, int threads,
                               const std::function<GJam(const GJam&)>& transformed,
                               GTileMap& tiles) const;

    // The jam's pieces added to the tile map.
    void cutJam(const GJam& jam);
    void cutJam(GJam&& jam);
    const GTileMap& tiles() const { return tileMap; }
    // The tiles cut so far, handed over; the cutter starts again empty.
    GTileMap takeTiles() { return std::exchange(tileMap, GTileMap()); }

  private:
    struct WorldPoint {
        double x;
        double y;
    };
    struct Open {
        GTile* tile;
        std::size_t piece;
        std::size_t lastSegment;
    };

    WorldPoint worldPixel(const GJamPoint& point) const;
    // The point in pixels of tile (column, row), and added to a piece in all three forms.
    GMercator::GPixelPoint pixelOn(const GJamPoint& point, int column, int row) const;
    void addPoint(GTilePiece& piece, const GJamPoint& point, int column, int row) const;
    GTile& tileFor(int column, int row);
    bool cutInParts(const GJamMap& jams, int threads, GTileMap& tiles,
                    const std::function<GJam(const GJam&)>* transformed = nullptr) const;
    void cutRecord(const GJamRecord& record);
    void addSegment(const GJamRecord& jam, std::size_t segment,
                    std::unordered_map<std::uint64_t, Open>& open);
    void addArrow(const GJamRecord& jam, std::unordered_map<std::uint64_t, Open>& open);

    GZoomScales scales;
    std::size_t maximumTiles;
    GTileMap tileMap;
};

// The cutter of a grid: exact for the grids that ask for it, the three passes otherwise.
template <class Calculus>
using GCutterFor =
    std::conditional_t<Calculus::strokeCutting, GStrokeCutter<Calculus>, GTileCutter<Calculus>>;

}  // namespace GGeographicZoom
