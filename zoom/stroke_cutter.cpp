/*
 * Finds the tiles that the stroke of a jam line or the outline of its arrowhead reaches, by
 * measuring distances between segments and tile squares in pixels of the whole grid. A jam becomes
 * one shared record; its segments are added in order, then its arrow, which looks for the pieces
 * the last segment left behind. A table local to the jam remembers the latest piece on a tile so
 * that consecutive segments extend it. Tiles gather in the cutter's map, or, with several threads,
 * in one map per run of jams, joined at the end.
 */
#include "zoom/stroke_cutter.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/parallel.h"
#include "zoom/web_mercator.h"

namespace GGeographicZoom {

namespace {

// A tile's square in world pixels, with y growing downward: left <= right and top <= bottom must
// hold for the distance tests below.
struct Box {
    double left, top, right, bottom;
};

// Squared distance from a point to the box, 0 inside it or on its edge. For a box from 0 to 256
// both ways, the point (259, 260) gives dx = 3, dy = 4 and so 25. Squares are compared throughout,
// which spares the roots.
double pointBoxDistance2(double x, double y, const Box& box) {
    const double dx = x < box.left ? box.left - x : (x > box.right ? x - box.right : 0);
    const double dy = y < box.top ? box.top - y : (y > box.bottom ? y - box.bottom : 0);
    return dx * dx + dy * dy;
}

// Projects the point on the segment and clamps t to 0..1, so beyond an end the distance is that to
// the end itself, which is what gives the stroke its round caps. A segment of zero length takes t
// = 0 and is measured as a single point.
double pointSegmentDistance2(double px, double py, double ax, double ay, double bx, double by) {
    const double dx = bx - ax, dy = by - ay;
    const double length2 = dx * dx + dy * dy;
    double t = length2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / length2 : 0;
    t = std::min(1.0, std::max(0.0, t));
    const double ex = ax + t * dx - px, ey = ay + t * dy - py;
    return ex * ex + ey * ey;
}

// Whether the segment passes through the box (Liang-Barsky).
bool segmentCrossesBox(double ax, double ay, double bx, double by, const Box& box) {
    double t0 = 0, t1 = 1;
    const double dx = bx - ax, dy = by - ay;
    // One entry per edge: left, right, top, bottom. Where p is not 0, q / p is the t at which the
    // line meets that edge: an entry when p < 0, an exit when p > 0. With p = 0 the segment runs
    // parallel to the edge, and q < 0 means it lies wholly outside.
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {ax - box.left, box.right - ax, ay - box.top, box.bottom - ay};
    for (int k = 0; k < 4; ++k) {
        if (p[k] == 0) {
            if (q[k] < 0) return false;
        } else {
            const double t = q[k] / p[k];
            if (p[k] < 0) {
                t0 = std::max(t0, t);
            } else {
                t1 = std::min(t1, t);
            }
            if (t0 > t1) return false;
        }
    }
    return true;
}

// Squared distance between a segment and a box (0 when they meet).
double segmentBoxDistance2(double ax, double ay, double bx, double by, const Box& box) {
    if (segmentCrossesBox(ax, ay, bx, by, box)) return 0;
    // When the two do not meet, the shortest link between a segment and a rectangle starts at an
    // end of the segment or at a corner of the box, so two ends and four corners are enough.
    double best = std::min(pointBoxDistance2(ax, ay, box), pointBoxDistance2(bx, by, box));
    const double corners[4][2] = {
        {box.left, box.top}, {box.right, box.top}, {box.left, box.bottom}, {box.right, box.bottom}};
    for (const auto& corner : corners) {
        best = std::min(best, pointSegmentDistance2(corner[0], corner[1], ax, ay, bx, by));
    }
    return best;
}

// The signs of the three cross products tell on which side of each edge the point lies. All of one
// sign, either one, means inside, so the corners may come in either winding; a point on an edge
// counts as inside.
bool insideTriangle(double x, double y, const double (&t)[3][2]) {
    auto side = [&](int i, int j) {
        return (t[j][0] - t[i][0]) * (y - t[i][1]) - (t[j][1] - t[i][1]) * (x - t[i][0]);
    };
    const double a = side(0, 1), b = side(1, 2), c = side(2, 0);
    return (a >= 0 && b >= 0 && c >= 0) || (a <= 0 && b <= 0 && c <= 0);
}

// Column in the high half, row in the low half. Going through uint32 keeps a negative number from
// spreading its sign bits over the other half: column -1, row 5 gives 0xFFFFFFFF00000005.
std::uint64_t keyOf(int column, int row) {
    return std::uint64_t(std::uint32_t(column)) << 32 | std::uint32_t(row);
}

// Must be asked before a tile number is cast to int, since converting a double outside the int
// range is undefined.
bool fitsTileNumber(double index) {
    return std::isfinite(index) && index >= -2147483648.0 && index <= 2147483647.0;
}

// A segment may not cross more columns or rows than this: one corrupt vertex far away.
constexpr double maximumSpan = 65536;
// How far beyond its corners the arrowhead's outline (1 px wide, mitred) reaches, in
// pixels at scale 1: half the width over the sine of half the tip angle of 1 radian.
constexpr double arrowOutlineReach = 1.05;

}  // namespace

template <class Calculus>
GStrokeCutter<Calculus>::GStrokeCutter(const GZoomScales& scales_, std::size_t maximumTiles_)
    : scales(scales_), maximumTiles(maximumTiles_) {}

template <class Calculus>
GTileMap GStrokeCutter<Calculus>::cutAll(const GJamMap& jams, int threads) {
    GTileMap tiles;
    // Parts start from empty maps and their join holds just this call's tiles, so the parallel way
    // is open only while nothing has been cut before; otherwise the earlier tiles would be missing
    // from the result.
    if (threads > 1 && tileMap.empty() && cutInParts(jams, threads, tiles)) return tiles;
    for (const auto& entry : jams) cutJam(entry.second);
    return std::move(tileMap);
}

std::vector<GJamMap::const_iterator> partStarts(const GJamMap& jams, std::size_t parts) {
    // One walk of the map (its nodes are scattered in memory), each jam's place and points
    // kept in a list.
    std::vector<std::pair<GJamMap::const_iterator, std::size_t>> sizes;
    sizes.reserve(jams.size());
    std::size_t points = 0;
    for (auto jam = jams.begin(); jam != jams.end(); ++jam) {
        sizes.emplace_back(jam, jam->second.polyline.size());
        points += sizes.back().second;
    }
    std::vector<GJamMap::const_iterator> starts;
    std::size_t before = 0;
    for (const auto& jam : sizes) {
        // Run k starts at the first jam with at least k / parts of all points before it, written
        // as products to avoid division. Four jams of 10 points in 2 parts: the second jam has 20
        // < 40, the third 40 >= 40, so the runs start at jams one and three. A jam begins at most
        // one run, so fewer than parts may come back, and none for an empty map.
        if (starts.size() < parts && before * parts >= points * starts.size())
            starts.push_back(jam.first);
        before += jam.second;
    }
    return starts;
}

template <class Calculus>
bool GStrokeCutter<Calculus>::cutTransformedInParts(
    const GJamMap& jams, int threads, const std::function<GJam(const GJam&)>& transformed,
    GTileMap& tiles) const {
    // The function is called from several threads at once, so it must bear concurrent calls. This
    // cutter's own tile map is neither read nor changed.
    return threads > 1 && cutInParts(jams, threads, tiles, &transformed);
}

template <class Calculus>
bool GStrokeCutter<Calculus>::cutInParts(
    const GJamMap& jams, int threads, GTileMap& tiles,
    const std::function<GJam(const GJam&)>* transformed) const {
    // A jam's pieces depend on that jam alone, so runs of consecutive jams are cut at once
    // and their maps appended in map order: the same tiles, each with the same pieces in
    // the same order. When a part fails, or the level is over the limit, the map is cut
    // again by one thread, which fails where one thread always did (the first failing jam,
    // or the limit at the tile that passes it).
    const std::vector<GJamMap::const_iterator> starts =
        partStarts(jams, static_cast<std::size_t>(threads));
    if (starts.size() < 2) return false;
    std::vector<GTileMap> maps(starts.size());
    // char and not bool: vector<bool> packs neighbours into shared bytes, and threads setting
    // different flags would then race.
    std::vector<char> failed(starts.size(), 0);
    forEachIndex(starts.size(), threads, [&](std::size_t k) {
        const auto end = k + 1 < starts.size() ? starts[k + 1] : jams.end();
        try {
            // A cutter of its own per run: threads share only what they read and write only to
            // slot k. A run that passes the limit alone proves that the whole level does, so the
            // same limit serves.
            GStrokeCutter part(scales, maximumTiles);
            for (auto jam = starts[k]; jam != end; ++jam) {
                if (transformed != nullptr) {
                    // The temporary picks the overload that moves the jam into its record, so the
                    // transformed line is not copied again.
                    part.cutJam((*transformed)(jam->second));
                } else {
                    part.cutJam(jam->second);
                }
            }
            maps[k] = std::move(part.tileMap);
        } catch (...) {
            failed[k] = 1;
        }
    });
    if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return false;
    tiles = GTileMap::joined(std::move(maps));
    // The total is known only after joining, because a tile reached from two runs counts once: two
    // runs of 3 tiles with one in common make 5.
    if (tiles.size() <= maximumTiles) return true;
    tiles = GTileMap();
    return false;
}

// With column and row 0 no tile offset is taken off, which leaves pixels of the whole grid. The
// distance tests work in these; the pixels stored in pieces are relative to a tile.
template <class Calculus>
typename GStrokeCutter<Calculus>::WorldPoint GStrokeCutter<Calculus>::worldPixel(
    const GJamPoint& point) const {
    const auto pixel = Calculus::toTilePixel(point, 0, 0, scales.metresPerPixel, scales.tilePixels);
    return WorldPoint{pixel.x, pixel.y};
}

template <class Calculus>
GMercator::GPixelPoint GStrokeCutter<Calculus>::pixelOn(const GJamPoint& point, int column,
                                                        int row) const {
    return Calculus::toTilePixel(point, column, row, scales.metresPerPixel, scales.tilePixels);
}

// The three lists grow together, so one index means the same vertex in metres, pixels and
// hundredths. The column is the unwrapped one.
template <class Calculus>
void GStrokeCutter<Calculus>::addPoint(GTilePiece& piece, const GJamPoint& point, int column,
                                       int row) const {
    piece.points.push_back(point);
    piece.pixelPoints.push_back(pixelOn(point, column, row));
    piece.centiPixelPoints.push_back(
        Calculus::toTileCentiPixel(point, column, row, scales.metresPerPixel, scales.tilePixels));
}

// Returns the tile already in the map or a new one, and counts against the limit only when one was
// added. Open keeps the address of the returned tile while more are inserted, so the map must not
// move its tiles.
template <class Calculus>
GTile& GStrokeCutter<Calculus>::tileFor(int column, int row) {
    GTile tile(scales.metresPerTile, scales.metresPerPixel);
    tile.x = column;
    tile.y = row;
    auto entry = tileMap.insert(std::move(tile));
    if (entry.second && tileMap.size() > maximumTiles) {
        throw GTooManyTiles(scales.zoom, maximumTiles);
    }
    return entry.first;
}

template <class Calculus>
void GStrokeCutter<Calculus>::cutJam(const GJam& jam) {
    // The check also protects addArrow, whose size() - 2 would wrap round for shorter lines.
    if (jam.polyline.size() < 2) return;  // one point draws nothing
    cutRecord(std::make_shared<const GJam>(jam));
}

template <class Calculus>
void GStrokeCutter<Calculus>::cutJam(GJam&& jam) {
    if (jam.polyline.size() < 2) return;
    cutRecord(std::make_shared<const GJam>(std::move(jam)));
}

template <class Calculus>
void GStrokeCutter<Calculus>::cutRecord(const GJamRecord& record) {
    const GJam& jam = *record;
    // Lives for one jam, so a piece is never continued by another jam's line.
    std::unordered_map<std::uint64_t, Open> open;
    for (std::size_t segment = 0; segment + 1 < jam.polyline.size(); ++segment) {
        addSegment(record, segment, open);
    }
    // Must follow the segments: the arrow looks up which pieces the final segment ended on.
    if (!jam.arrow.empty) addArrow(record, open);
}

// Narrows down in steps: the range of tiles around the segment, then per column the rows the
// segment can reach there, then an exact distance test per tile. Neighbouring segments on a tile
// share one piece.
template <class Calculus>
void GStrokeCutter<Calculus>::addSegment(const GJamRecord& jam, std::size_t segment,
                                         std::unordered_map<std::uint64_t, Open>& open) {
    const GJamPoint& start = jam->polyline[segment];
    const GJamPoint& end = jam->polyline[segment + 1];
    const WorldPoint a = worldPixel(start);
    const WorldPoint b = worldPixel(end);
    const double side = scales.tilePixels;
    const double radius = scales.lineWidth / 2;
    const double rows = std::ldexp(1.0, scales.zoom);
    if (!std::isfinite(a.x) || !std::isfinite(a.y) || !std::isfinite(b.x) || !std::isfinite(b.y)) {
        throw std::invalid_argument("Vertex coordinate out of range.");
    }
    // Widening by the radius brings in tiles that hold no part of the centre line. With side 256
    // and radius 2, a segment from x = 257 to 300 starts at floor(255 / 256) = 0, although both
    // ends lie in column 1.
    const double firstColumn = std::floor((std::min(a.x, b.x) - radius) / side);
    const double lastColumn = std::floor((std::max(a.x, b.x) + radius) / side);
    const double firstRow = std::floor((std::min(a.y, b.y) - radius) / side);
    const double lastRow = std::floor((std::max(a.y, b.y) + radius) / side);
    // Tile numbers must be ints, and stepping through them must move (no double so large
    // that adding one changes nothing).
    if (!fitsTileNumber(firstColumn) || !fitsTileNumber(lastColumn) || !fitsTileNumber(firstRow) ||
        !fitsTileNumber(lastRow)) {
        throw std::invalid_argument("Vertex coordinate out of range.");
    }
    // A difference of 65,535 is 65,536 tiles and still passes.
    if (lastColumn - firstColumn >= maximumSpan || lastRow - firstRow >= maximumSpan) {
        throw std::invalid_argument("Jam segment spans too many tiles.");
    }
    for (double column = firstColumn; column <= lastColumn; ++column) {
        // The part of the segment within reach of this column of tiles.
        const double left = column * side - radius, right = (column + 1) * side + radius;
        double t0 = 0, t1 = 1;
        // A vertical segment has no x extent to divide by; it is either within reach of the column
        // over its whole length or not at all.
        if (a.x == b.x) {
            if (a.x < left || a.x > right) continue;
        } else {
            // The t at which the line crosses the two sides of the band; a segment running right
            // to left yields them in reverse, hence the swap.
            double u0 = (left - a.x) / (b.x - a.x), u1 = (right - a.x) / (b.x - a.x);
            if (u0 > u1) std::swap(u0, u1);
            t0 = std::max(t0, u0);
            t1 = std::min(t1, u1);
            if (t0 > t1) continue;
        }
        // Only the heights reached inside this band matter, so a diagonal over 1000 columns and
        // 1000 rows visits a few rows per column and not the full rectangle.
        const double y0 = a.y + (b.y - a.y) * t0, y1 = a.y + (b.y - a.y) * t1;
        const double top = std::max(firstRow, std::floor((std::min(y0, y1) - radius) / side));
        const double bottom = std::min(lastRow, std::floor((std::max(y0, y1) + radius) / side));
        for (double row = top; row <= bottom; ++row) {
            if (row < 0 || row >= rows) continue;  // beyond the poles of the grid
            const Box box{column * side, row * side, (column + 1) * side, (row + 1) * side};
            // Strictly less: a stroke that just touches the tile's edge paints nothing on it. With
            // radius 2 a level line at y = 254 is 2 from the row starting at 256, and 4 < 4 fails;
            // at y = 254.5 it is 1.5 away, and 2.25 < 4 passes.
            if (!(segmentBoxDistance2(a.x, a.y, b.x, b.y, box) < radius * radius)) continue;
            const int unwrapped = static_cast<int>(column);
            const int tileRow = static_cast<int>(row);
            const int wrapped = Calculus::wrapColumn(unwrapped, scales.zoom);
            // Pixels are taken on the unwrapped column, so the line stays continuous.
            const std::uint64_t key = keyOf(wrapped, tileRow);
            auto found = open.find(key);
            // The piece already ends at this segment's start, so the end alone is added. After a
            // gap a new piece begins: segments 0, 1 and 3 on a tile give one piece of vertices 0,
            // 1, 2 and another of 3, 4.
            if (found != open.end() && found->second.lastSegment + 1 == segment) {
                addPoint(found->second.tile->pieces[found->second.piece], end, unwrapped, tileRow);
                found->second.lastSegment = segment;
                continue;
            }
            GTile& tile = tileFor(wrapped, tileRow);
            GTilePiece& piece = tile.addPiece(jam);
            // Vertices go in whole, not clipped to the tile, so pixel positions may be negative or
            // beyond the tile's side.
            addPoint(piece, start, unwrapped, tileRow);
            addPoint(piece, end, unwrapped, tileRow);
            // The piece is kept by index because adding pieces to the tile may move the earlier
            // ones in memory.
            open[key] = Open{&tile, tile.pieces.size() - 1, segment};
        }
    }
}

// Gives the arrow to the tiles its filled triangle or outline touches, using the same strict
// distance test as the line, with the outline's reach in place of the radius. Tiles are tried over
// the triangle's bounding rectangle, widened by that reach.
template <class Calculus>
void GStrokeCutter<Calculus>::addArrow(const GJamRecord& jam,
                                       std::unordered_map<std::uint64_t, Open>& open) {
    const GJamArrow& arrow = jam->arrow;
    const WorldPoint corners[3] = {worldPixel(arrow.tip), worldPixel(arrow.leftWing),
                                   worldPixel(arrow.rightWing)};
    const double triangle[3][2] = {
        {corners[0].x, corners[0].y}, {corners[1].x, corners[1].y}, {corners[2].x, corners[2].y}};
    const double reach = arrowOutlineReach * scales.scale;
    const double side = scales.tilePixels;
    const double rows = std::ldexp(1.0, scales.zoom);
    double left = corners[0].x, right = left, top = corners[0].y, bottom = top;
    for (const WorldPoint& corner : corners) {
        left = std::min(left, corner.x);
        right = std::max(right, corner.x);
        top = std::min(top, corner.y);
        bottom = std::max(bottom, corner.y);
    }
    if (!std::isfinite(left + right + top + bottom)) return;
    if (!fitsTileNumber(std::floor((left - reach) / side)) ||
        !fitsTileNumber(std::floor((right + reach) / side)) ||
        !fitsTileNumber(std::floor((top - reach) / side)) ||
        !fitsTileNumber(std::floor((bottom + reach) / side))) {
        return;  // its line has already failed the run, or the arrow lies outside every tile
    }
    // Segments of n points are numbered 0 to n - 2: with 5 points the last is 3.
    const std::size_t lastSegment = jam->polyline.size() - 2;
    for (double column = std::floor((left - reach) / side);
         column <= std::floor((right + reach) / side); ++column) {
        for (double row = std::floor((top - reach) / side);
             row <= std::floor((bottom + reach) / side); ++row) {
            if (row < 0 || row >= rows) continue;
            const Box box{column * side, row * side, (column + 1) * side, (row + 1) * side};
            // A tile wholly covered by the triangle may have no edge near it, but then its corners
            // are inside, so testing one is enough; in other overlaps an edge meets the box. The
            // starting value reach * reach stands for untouched, as it fails the strict test
            // below.
            double distance2 = insideTriangle(box.left, box.top, triangle) ? 0 : reach * reach;
            for (int k = 0; k < 3 && distance2 > 0; ++k) {
                const int next = (k + 1) % 3;
                distance2 = std::min(
                    distance2, segmentBoxDistance2(triangle[k][0], triangle[k][1],
                                                   triangle[next][0], triangle[next][1], box));
            }
            if (!(distance2 < reach * reach)) continue;
            const int unwrapped = static_cast<int>(column);
            const int tileRow = static_cast<int>(row);
            const int wrapped = Calculus::wrapColumn(unwrapped, scales.zoom);
            GPixelArrow pixels;
            pixels.empty = false;
            pixels.tip = pixelOn(arrow.tip, unwrapped, tileRow);
            pixels.leftWing = pixelOn(arrow.leftWing, unwrapped, tileRow);
            pixels.rightWing = pixelOn(arrow.rightWing, unwrapped, tileRow);
            // On the piece that ends the line on this tile, or on a piece of its own.
            auto found = open.find(keyOf(wrapped, tileRow));
            GTilePiece* piece = nullptr;
            // A piece whose last segment is an earlier one belongs to a stretch where the line
            // left the tile, so the arrow does not go on it. A new piece made here carries the
            // arrow and gets no points.
            if (found != open.end() && found->second.lastSegment == lastSegment) {
                piece = &found->second.tile->pieces[found->second.piece];
            } else {
                piece = &tileFor(wrapped, tileRow).addPiece(jam);
            }
            piece->arrow = arrow;
            piece->pixelArrow = pixels;
        }
    }
}

// The member templates are defined in this source file, so other sources can link only against the
// grids instantiated here; a further grid with strokeCutting needs a line of its own.
template class GStrokeCutter<GWebMercator::GWMCalculus>;

}  // namespace GGeographicZoom
