/*
 * Packs the cut tiles of one zoom level into flat arrays and rebuilds single tiles from them on
 * request. Tiles hold the index of their first piece and pieces that of their first point, so a
 * range ends where the next entry begins, and a closing entry ends the last one. A level is built
 * from a cut or merged from several parts, sealed once, and then only read: a tile is found by
 * column and row and expanded by its index. Hundredths of a pixel are stored only when they cannot
 * be recomputed from the pixel positions.
 */
#include "serving/compact_level.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "jamgeometry/zoom_scales.h"
#include "zoom/web_mercator.h"

namespace {

using GMercator::GCentiPixelPoint;
using GMercator::GPixelPoint;

bool same(const GCentiPixelPoint& a, const GCentiPixelPoint& b) { return a.x == b.x && a.y == b.y; }

GPixelPoint twice(const GPixelPoint& point) { return GPixelPoint{point.x * 2, point.y * 2}; }

// Compares bits because -0.0 == 0.0: an arrow holding a negative zero is not a default one and is
// kept exactly.
bool zeroBits(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits == 0;
}

// A default arrow, which a piece without one has: nothing to keep.
bool isDefault(const GPixelArrow& arrow) {
    if (!arrow.empty) return false;
    for (const GPixelPoint* point : {&arrow.leftWing, &arrow.rightWing, &arrow.tip}) {
        if (!zeroBits(point->x) || !zeroBits(point->y)) return false;
    }
    return true;
}

// The largest index accepted is 4294967294; from the maximum of 32 bits on it throws rather than
// wrap around to a wrong offset.
std::uint32_t index32(std::size_t value) {
    if (value >= std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("A zoom level too large to be served.");
    }
    return static_cast<std::uint32_t>(value);
}

// The copy and the old storage exist together for a moment, and iterators into the old storage are
// invalid afterwards.
template <class T>
void shrink(std::vector<T>& values) {
    // A vector that grew by doubling holds up to twice its size: an exact copy does not.
    std::vector<T>(values.begin(), values.end()).swap(values);
}

}  // namespace

// jamIndex gives each jam id its position in the table later passed to tile(); a piece whose jam
// is not in it throws. withDoubled asks for scale 2 as well, but the level may still come out
// without it.
template <class Calculus>
GCompactLevel GCompactLevel::of(const GTileMap& cut, int zoom,
                                const std::unordered_map<std::int32_t, std::uint32_t>& jamIndex,
                                bool withDoubled) {
    GCompactLevel level;
    // Scale 2's hundredths of a pixel are rounded from the metres at scale 2, as its own
    // cut would make them.
    const JamGeometry::GZoomScales atTwice = JamGeometry::GZoomScales::of<Calculus>(zoom, 2);
    std::size_t pieceCount = 0;
    std::size_t pointCount = 0;
    for (const auto& entry : cut) {
        pieceCount += entry.second.pieces.size();
        for (const GTilePiece& piece : entry.second.pieces) pointCount += piece.pixelPoints.size();
    }
    // The one extra place in tiles and pieces is for the closing entry that seal() appends.
    level.tiles.reserve(cut.size() + 1);
    level.pieces.reserve(pieceCount + 1);
    level.pixels.reserve(pointCount);
    level.centi.reserve(pointCount);
    // These flags start out true, doubled only if asked for, and the first point or piece that
    // disagrees clears them for the whole level.
    level.doubled = withDoubled;
    level.centiFromPixels = true;
    level.doubledFromPixels = true;
    if (!cut.empty()) {
        level.metresPerTile = cut.begin()->second.metresPerTile;
        level.metresPerPixel = cut.begin()->second.metresPerPixel;
    }
    for (const auto& entry : cut) {
        const GTile& tile = entry.second;
        // With tiles of 2 and 3 pieces, firstPiece is 0 and 2, and the closing entry holds 5.
        level.tiles.push_back(Tile{tile.x, tile.y, index32(level.pieces.size())});
        for (const GTilePiece& piece : tile.pieces) {
            const auto found = jamIndex.find(piece.jam->id);
            if (found == jamIndex.end()) throw std::logic_error("A piece of a jam without its record.");
            if (piece.centiPixelPoints.size() != piece.pixelPoints.size()) {
                throw std::logic_error("A piece without a record point for each pixel point.");
            }
            Piece compact{found->second, index32(level.pixels.size()), 0};
            if (!isDefault(piece.pixelArrow)) {
                level.arrows.push_back(piece.pixelArrow);
                // Taken after the push, so it is the arrow's position plus one; 0 stays free to
                // mean no arrow.
                compact.arrow = index32(level.arrows.size());
            }
            level.pieces.push_back(compact);
            // Without a point in metres for each pixel point, scale 2 cannot be computed. The
            // level then loses it altogether, and what was gathered so far is dropped at the end.
            if (piece.points.size() != piece.pixelPoints.size()) level.doubled = false;
            for (std::size_t k = 0; k < piece.pixelPoints.size(); ++k) {
                const GPixelPoint& pixel = piece.pixelPoints[k];
                level.pixels.push_back(pixel);
                level.centi.push_back(piece.centiPixelPoints[k]);
                if (level.centiFromPixels &&
                    !same(GWebMercator::GWMCalculus::centiPixelOf(pixel), piece.centiPixelPoints[k])) {
                    level.centiFromPixels = false;
                }
                if (!level.doubled) continue;
                const GCentiPixelPoint atScale2 = Calculus::toTileCentiPixel(
                    piece.points[k], tile.x, tile.y, atTwice.metresPerPixel, atTwice.tilePixels);
                level.doubledCenti.push_back(atScale2);
                if (level.doubledFromPixels &&
                    !same(GWebMercator::GWMCalculus::centiPixelOf(twice(pixel)), atScale2)) {
                    level.doubledFromPixels = false;
                }
            }
        }
    }
    // Swapping with an empty vector gives the memory back, which clear() need not do.
    if (level.centiFromPixels) std::vector<GCentiPixelPoint>().swap(level.centi);
    if (!level.doubled || level.doubledFromPixels) std::vector<GCentiPixelPoint>().swap(level.doubledCenti);
    level.seal();
    return level;
}

// The parts must be sealed and must index the same jam table, since jam numbers are copied
// unchanged. They are used up by the call. A single part is moved out as it is, already sealed.
GCompactLevel GCompactLevel::merge(std::vector<GCompactLevel>&& parts) {
    if (parts.empty()) throw std::logic_error("A level merged from no parts.");
    if (parts.size() == 1) return std::move(parts.front());
    GCompactLevel level;
    level.centiFromPixels = true;
    level.doubled = true;
    level.doubledFromPixels = true;
    std::size_t tileCount = 0;
    std::size_t pieceCount = 0;
    std::size_t pointCount = 0;
    std::size_t arrowCount = 0;
    bool measured = false;
    for (const GCompactLevel& part : parts) {
        // A list can be left out of the result only if every part could do without it, and scale 2
        // is offered only if every part has it.
        level.centiFromPixels = level.centiFromPixels && part.centiFromPixels;
        level.doubled = level.doubled && part.doubled;
        level.doubledFromPixels = level.doubledFromPixels && part.doubledFromPixels;
        // An empty part has no measures of its own, so they come from the first part with a tile.
        if (!measured && part.size() > 0) {
            level.metresPerTile = part.metresPerTile;
            level.metresPerPixel = part.metresPerPixel;
            measured = true;
        }
        tileCount += part.size();
        // Leaves out the part's closing entry.
        pieceCount += part.pieces.size() - 1;
        pointCount += part.pixels.size();
        arrowCount += part.arrows.size();
    }
    level.tiles.reserve(tileCount + 1);
    level.pieces.reserve(pieceCount + 1);
    level.pixels.reserve(pointCount);
    if (!level.centiFromPixels) level.centi.reserve(pointCount);
    const bool keepDoubled = level.doubled && !level.doubledFromPixels;
    if (keepDoubled) level.doubledCenti.reserve(pointCount);
    level.arrows.reserve(arrowCount);
    // The parts' tiles in column, then row order, a tile's pieces part by part.
    std::vector<std::size_t> next(parts.size(), 0);
    // Each round takes the smallest (x, y) among the parts' next tiles. With (3,1), (3,4) in the
    // first part and (2,9), (3,1) in the second, the result is (2,9), (3,1), (3,4), where (3,1)
    // has the first part's pieces before the second's. The order of the parts therefore decides
    // the order of pieces, which is also the drawing order.
    for (;;) {
        bool any = false;
        std::pair<int, int> key;
        for (std::size_t p = 0; p < parts.size(); ++p) {
            if (next[p] >= parts[p].size()) continue;
            const std::pair<int, int> at(parts[p].tiles[next[p]].x, parts[p].tiles[next[p]].y);
            if (!any || at < key) key = at;
            any = true;
        }
        if (!any) break;
        level.tiles.push_back(Tile{key.first, key.second, index32(level.pieces.size())});
        for (std::size_t p = 0; p < parts.size(); ++p) {
            const GCompactLevel& part = parts[p];
            const std::size_t k = next[p];
            // A part whose next tile is a later one keeps its place for a following round.
            if (k >= part.size() || part.tiles[k].x != key.first || part.tiles[k].y != key.second) {
                continue;
            }
            ++next[p];
            // Reading entry k + 1 is valid for the last tile too, because of the closing entry.
            for (std::size_t j = part.tiles[k].firstPiece; j < part.tiles[k + 1].firstPiece; ++j) {
                const Piece& piece = part.pieces[j];
                Piece made{piece.jam, index32(level.pixels.size()), 0};
                if (piece.arrow != 0) {
                    // Arrow numbers count within a part, so they are renumbered: arrow 1 of a part
                    // becomes 4 when three arrows are already in the result.
                    level.arrows.push_back(part.arrows[piece.arrow - 1]);
                    made.arrow = index32(level.arrows.size());
                }
                level.pieces.push_back(made);
                for (std::size_t q = piece.firstPoint; q < part.pieces[j + 1].firstPoint; ++q) {
                    const GPixelPoint& pixel = part.pixels[q];
                    level.pixels.push_back(pixel);
                    // A part that dropped its list did so because every point matched this
                    // computation, so recomputing restores the same values.
                    if (!level.centiFromPixels) {
                        level.centi.push_back(part.centiFromPixels
                                                  ? GWebMercator::GWMCalculus::centiPixelOf(pixel)
                                                  : part.centi[q]);
                    }
                    if (keepDoubled) {
                        level.doubledCenti.push_back(
                            part.doubledFromPixels
                                ? GWebMercator::GWMCalculus::centiPixelOf(twice(pixel))
                                : part.doubledCenti[q]);
                    }
                }
            }
        }
    }
    // Frees the parts before seal() makes its exact copies, which keeps the peak of memory lower.
    parts.clear();
    level.seal();
    return level;
}

// Must run exactly once, after the last piece. The tiles' closing entry is pushed first, while
// pieces.size() still counts real pieces only; in the other order the last tile would gain an
// extra piece.
void GCompactLevel::seal() {
    tiles.push_back(Tile{0, 0, index32(pieces.size())});
    pieces.push_back(Piece{0, index32(pixels.size()), 0});
    shrink(tiles);
    shrink(pieces);
    shrink(pixels);
    shrink(centi);
    shrink(doubledCenti);
    shrink(arrows);
}

std::size_t GCompactLevel::find(int x, int y) const {
    if (tiles.size() < 2) return none;
    // The closing entry stays out of the search: its 0, 0 would break the ascending order and
    // could pass for a real tile.
    const auto end = tiles.end() - 1;
    const auto found = std::lower_bound(tiles.begin(), end, std::make_pair(x, y),
                                        [](const Tile& tile, const std::pair<int, int>& key) {
                                            return std::make_pair(tile.x, tile.y) < key;
                                        });
    if (found == end || found->x != x || found->y != y) return none;
    return static_cast<std::size_t>(found - tiles.begin());
}

// k must be an index that find() returned other than none; it is not checked here.
void GCompactLevel::tile(std::size_t k, const GJamTable& jams, GTile& into) const {
    fill(k, jams, into, false);
}

void GCompactLevel::doubledTile(std::size_t k, const GJamTable& jams, GTile& into) const {
    if (!doubled) throw std::logic_error("A level that scale 2 does not double.");
    fill(k, jams, into, true);
}

// The caller may reuse into from tile to tile: resizing lets the remaining pieces keep their
// buffers, so every field of a piece has to be set again here. The points in metres were not kept
// and come back empty.
void GCompactLevel::fill(std::size_t k, const GJamTable& jams, GTile& into, bool scale2) const {
    into.metresPerTile = metresPerTile;
    // At scale 2 a tile covers the same ground with twice the pixels per side, so only the metres
    // per pixel are halved.
    into.metresPerPixel = scale2 ? metresPerPixel / 2 : metresPerPixel;
    into.x = tiles[k].x;
    into.y = tiles[k].y;
    const std::size_t first = tiles[k].firstPiece;
    const std::size_t count = tiles[k + 1].firstPiece - first;
    into.pieces.resize(count);
    for (std::size_t j = 0; j < count; ++j) {
        const Piece& piece = pieces[first + j];
        const std::size_t from = piece.firstPoint;
        const std::size_t to = pieces[first + j + 1].firstPoint;
        GTilePiece& made = into.pieces[j];
        made.jam = jams[piece.jam];
        made.points.clear();
        made.arrow = GJamArrow();
        made.pixelArrow = piece.arrow == 0 ? GPixelArrow() : arrows[piece.arrow - 1];
        made.pixelPoints.resize(to - from);
        made.centiPixelPoints.resize(to - from);
        for (std::size_t p = from; p < to; ++p) {
            const GPixelPoint pixel = scale2 ? twice(pixels[p]) : pixels[p];
            made.pixelPoints[p - from] = pixel;
            const std::vector<GCentiPixelPoint>& kept = scale2 ? doubledCenti : centi;
            const bool rounded = scale2 ? doubledFromPixels : centiFromPixels;
            // At scale 2 the rounding starts from the doubled pixel, not from rounded hundredths:
            // 10.004 doubles to 20.008 and rounds to 2001, where doubling 1000 would give 2000.
            made.centiPixelPoints[p - from] =
                rounded ? GWebMercator::GWMCalculus::centiPixelOf(pixel) : kept[p];
        }
        // Doubles the copy in the tile, not the stored arrow. A default arrow's zero points stay
        // zero, so it needs no test.
        if (scale2) {
            for (GPixelPoint* point : {&made.pixelArrow.tip, &made.pixelArrow.leftWing,
                                       &made.pixelArrow.rightWing}) {
                *point = twice(*point);
            }
        }
    }
}

// Counts capacity rather than size, as that is the memory held. The jam table is not included.
std::size_t GCompactLevel::bytes() const {
    return sizeof(GCompactLevel) + tiles.capacity() * sizeof(Tile) +
           pieces.capacity() * sizeof(Piece) + pixels.capacity() * sizeof(GPixelPoint) +
           (centi.capacity() + doubledCenti.capacity()) * sizeof(GCentiPixelPoint) +
           arrows.capacity() * sizeof(GPixelArrow);
}

// The template's body is in this source file, so other files can link only to the instantiations
// made here; a further calculus needs one too.
template GCompactLevel GCompactLevel::of<GMercator::GMCalculus>(
    const GTileMap&, int, const std::unordered_map<std::int32_t, std::uint32_t>&, bool);
template GCompactLevel GCompactLevel::of<GWebMercator::GWMCalculus>(
    const GTileMap&, int, const std::unordered_map<std::int32_t, std::uint32_t>&, bool);
