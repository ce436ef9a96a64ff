/*
 * Cuts jam lines into tiles by the tile each vertex falls on, in three passes that cutAll runs in
 * a fixed order. cutJam groups consecutive vertices on one tile into runs in runList. joinRuns
 * links neighbouring runs of a jam across tile borders, fills the tiles between them and writes to
 * joinedList. distributeRuns then gathers the joined runs into tileMap, one tile per column and
 * row. Each run is a GTile with a single piece, and tilesSeen counts distinct tiles during the
 * second pass to enforce the limit.
 */
#include "zoom/tile_cutter.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "zoom/mercator.h"

namespace GGeographicZoom {

using GMercator::GCentiPixelPoint;
using GMercator::GPixelPoint;

namespace {

// One corrupt vertex far away would otherwise fill the disk with in-between tiles.
constexpr std::int64_t maximumSpan = 65536;

}  // namespace

template <class Calculus>
GTileCutter<Calculus>::GTileCutter(const GZoomScales& scales_, std::size_t maximumTiles_)
    : scales(scales_), maximumTiles(maximumTiles_) {}

template <class Calculus>
GTileMap GTileCutter<Calculus>::cutAll(const GJamMap& jams) {
    for (const auto& entry : jams) cutJam(entry.second);
    joinRuns();
    // Nothing reads the runs again; free them before the tile map takes its share.
    runList.clear();
    // clear() alone keeps the capacity; this asks for the memory back.
    runList.shrink_to_fit();
    distributeRuns();
    joinedList.clear();
    joinedList.shrink_to_fit();
    tilesSeen = {};
    return std::move(tileMap);
}

// The column is not wrapped here, so neighbouring tiles stay neighbours across the antimeridian
// until the last pass. A coordinate without a valid tile number throws std::invalid_argument.
template <class Calculus>
GTile GTileCutter<Calculus>::tileAt(const GJamPoint& point) const {
    GTile tile(scales.metresPerTile, scales.metresPerPixel);
    tile.x = Calculus::tileColumn(point.x, scales.metresPerTile);
    tile.y = Calculus::tileRow(point.y, scales.metresPerTile);
    return tile;
}

template <class Calculus>
GPixelPoint GTileCutter<Calculus>::pixelOn(const GJamPoint& point, int column, int row) const {
    return Calculus::toTilePixel(point, column, row, scales.metresPerPixel, scales.tilePixels);
}

template <class Calculus>
GCentiPixelPoint GTileCutter<Calculus>::centiPixelOn(const GJamPoint& point, int column,
                                                     int row) const {
    return Calculus::toTileCentiPixel(point, column, row, scales.metresPerPixel, scales.tilePixels);
}

template <class Calculus>
void GTileCutter<Calculus>::addPoint(GTile& run, const GJamPoint& point) const {
    run.addPoint(point, pixelOn(point, run.x, run.y), centiPixelOn(point, run.x, run.y));
}

template <class Calculus>
GPixelArrow GTileCutter<Calculus>::pixelArrowOn(const GJamArrow& arrow, int column, int row) const {
    GPixelArrow pixels;
    pixels.empty = false;
    pixels.leftWing = pixelOn(arrow.leftWing, column, row);
    pixels.rightWing = pixelOn(arrow.rightWing, column, row);
    pixels.tip = pixelOn(arrow.tip, column, row);
    return pixels;
}

// All runs of the jam share one record. A jam with a single point still gives a run.
template <class Calculus>
void GTileCutter<Calculus>::cutJam(const GJam& jam) {
    if (jam.polyline.empty()) return;
    const GJamRecord record = std::make_shared<const GJam>(jam);
    for (const GJamPoint& point : record->polyline) cutPoint(record, point);
}

template <class Calculus>
void GTileCutter<Calculus>::cutPoint(const GJamRecord& jam, const GJamPoint& point) {
    GTile tile = tileAt(point);
    if (!runList.empty()) {
        GTile& last = runList.back();
        // Only the latest run is extended, so a line that comes back to a tile starts another run
        // there: vertices on tiles A, A, B, A give runs A, B, A. The id check separates two jams
        // that meet on one tile.
        if (last.x == tile.x && last.y == tile.y && last.pieces.front().jam->id == jam->id) {
            addPoint(last, point);
            cutArrow(last, *jam, point);
            return;
        }
    }
    tile.addPiece(jam);
    addPoint(tile, point);
    runList.push_back(std::move(tile));
    // Taken from runList.back(), as tile has been moved from.
    cutArrow(runList.back(), *jam, point);
}

template <class Calculus>
void GTileCutter<Calculus>::cutArrow(GTile& run, const GJam& jam, const GJamPoint& point) {
    // The arrow belongs to the run holding the line's end, found by exact equality, so lineEnd
    // must carry the very coordinates of a vertex.
    if (point.x != jam.arrow.lineEnd.x || point.y != jam.arrow.lineEnd.y) return;
    GTilePiece& piece = run.pieces.back();
    if (piece.jam->arrow.empty) return;
    piece.arrow = piece.jam->arrow;
    piece.pixelArrow = pixelArrowOn(piece.arrow, run.x, run.y);
    // Each corner on another tile gives that tile a run with the arrowhead alone.
    for (const GJamPoint* corner :
         {&piece.arrow.tip, &piece.arrow.leftWing, &piece.arrow.rightWing}) {
        // run and piece refer into runList while addArrowRun appends to it, so this loop relies on
        // the list keeping references valid as it grows.
        GTile cornerTile = tileAt(*corner);
        if (cornerTile.x != run.x || cornerTile.y != run.y) addArrowRun(*corner, piece);
    }
}

// The added run gets no points, and joinRuns knows an arrow run by exactly that. Its pixels are
// relative to the corner's tile, not to the tile of the line's end.
template <class Calculus>
void GTileCutter<Calculus>::addArrowRun(const GJamPoint& corner, const GTilePiece& piece) {
    runList.push_back(tileAt(corner));
    GTile& arrowRun = runList.back();
    GTilePiece& added = arrowRun.addPiece(piece.jam);
    added.pixelArrow = pixelArrowOn(piece.arrow, arrowRun.x, arrowRun.y);
}

template <class Calculus>
int GTileCutter<Calculus>::tileColumn(int column, const GJam& jam) const {
    // Only a line continued across the antimeridian wraps: jams placed outside the world
    // keep the columns they always had.
    return jam.crossesAntimeridian ? Calculus::wrapColumn(column, scales.zoom) : column;
}

// Uses the same wrapping as distributeRuns, so it counts the tiles the map will have, and a
// repeated tile counts once. Counting before a run is stored stops an oversized level before its
// runs fill memory.
template <class Calculus>
void GTileCutter<Calculus>::countTile(int column, int row, const GJam& jam) {
    const int wrapped = tileColumn(column, jam);
    tilesSeen.insert(std::uint64_t(std::uint32_t(wrapped)) << 32 | std::uint32_t(row));
    if (tilesSeen.size() > maximumTiles) {
        throw GTooManyTiles(scales.zoom, maximumTiles);
    }
}

template <class Calculus>
void GTileCutter<Calculus>::appendJoined(const GTile& run) {
    countTile(run.x, run.y, *run.pieces.front().jam);
    joinedList.push_back(run);
}

template <class Calculus>
void GTileCutter<Calculus>::appendJoined(GTile&& run) {
    // Must precede the move, which would empty the pieces read here.
    countTile(run.x, run.y, *run.pieces.front().jam);
    joinedList.push_back(std::move(run));
}

template <class Calculus>
void GTileCutter<Calculus>::joinRuns() {
    if (runList.empty()) return;
    // The runs are not read after this pass, so records are moved out of them, not copied.
    GTile last = runList.front();
    bool firstAppended = false;
    for (std::size_t i = 1; i < runList.size(); ++i) {
        GTile& current = runList[i];
        // An arrow run has no vertex to bridge from, so it passes straight through and last stays
        // the latest run with points.
        if (current.pieces.front().points.empty()) {
            appendJoined(current);  // an arrow run
            continue;
        }
        if (last.pieces.front().jam->id == current.pieces.front().jam->id) {
            bridgeRuns(last, current);
        }
        appendJoined(std::move(last));
        appendJoined(current);
        last = std::move(current);
        firstAppended = true;
    }
    // Reached with a single run, or with nothing but arrow runs after the first; otherwise the
    // loop has already stored the final run.
    if (!firstAppended) appendJoined(std::move(last));
}

// Only the pixel lists are extended, never points, so points.back() and points.front() remain the
// run's own vertices when it is bridged on its other side.
template <class Calculus>
void GTileCutter<Calculus>::bridgeRuns(GTile& lastRun, GTile& currentRun) {
    GTilePiece& lastPiece = lastRun.pieces.front();
    GTilePiece& currentPiece = currentRun.pieces.front();
    const GJamPoint last = lastPiece.points.back();
    const GJamPoint first = currentPiece.points.front();

    // In 64 bits, because the difference of two int columns can overflow an int.
    const std::int64_t dx = std::int64_t(currentRun.x) - lastRun.x;
    const std::int64_t dy = std::int64_t(currentRun.y) - lastRun.y;
    const std::int64_t width = (dx < 0 ? -dx : dx) + 1;
    const std::int64_t height = (dy < 0 ? -dy : dy) + 1;
    // Limits the area of the rectangle, not its sides: 300 by 200 tiles is 60,000 and passes, 300
    // by 300 is 90,000 and throws.
    if (width * height > maximumSpan) {
        throw std::invalid_argument("Jam segment spans too many tiles.");
    }

    // The run before the crossing ends at the next run's first point.
    lastPiece.pixelPoints.push_back(pixelOn(first, lastRun.x, lastRun.y));
    lastPiece.centiPixelPoints.push_back(centiPixelOn(first, lastRun.x, lastRun.y));

    // Every other tile of the rectangle between the two, column by column.
    const int sx = dx >= 0 ? 1 : -1;
    const int sy = dy >= 0 ? 1 : -1;
    // From tile (0, 0) to (2, 1) this adds (0, 1), (1, 0), (1, 1) and (2, 0), whether or not the
    // line touches them. The current tile is the last cell visited, so the break there ends the
    // walk.
    for (std::int64_t k = 0; k < width; ++k) {
        for (std::int64_t j = 0; j < height; ++j) {
            const int column = static_cast<int>(lastRun.x + k * sx);
            const int row = static_cast<int>(lastRun.y + j * sy);
            if (column == lastRun.x && row == lastRun.y) continue;
            if (column == currentRun.x && row == currentRun.y) break;
            addInBetweenTile(column, row, lastPiece.jam, last, first);
        }
    }

    // The run after the crossing starts at the previous run's last point.
    currentPiece.pixelPoints.insert(currentPiece.pixelPoints.begin(),
                                    pixelOn(last, currentRun.x, currentRun.y));
    currentPiece.centiPixelPoints.insert(currentPiece.centiPixelPoints.begin(),
                                         centiPixelOn(last, currentRun.x, currentRun.y));
}

// The piece holds the whole crossing segment, both ends usually outside this tile, and has pixels
// only, no points.
template <class Calculus>
void GTileCutter<Calculus>::addInBetweenTile(int column, int row, const GJamRecord& jam,
                                             const GJamPoint& last, const GJamPoint& first) {
    countTile(column, row, *jam);
    joinedList.emplace_back(scales.metresPerTile, scales.metresPerPixel);
    GTile& between = joinedList.back();
    between.x = column;
    between.y = row;
    GTilePiece& piece = between.addPiece(jam);
    piece.pixelPoints.push_back(pixelOn(last, column, row));
    piece.pixelPoints.push_back(pixelOn(first, column, row));
    piece.centiPixelPoints.push_back(centiPixelOn(last, column, row));
    piece.centiPixelPoints.push_back(centiPixelOn(first, column, row));
}

template <class Calculus>
void GTileCutter<Calculus>::distributeRuns() {
    for (GTile& run : joinedList) {
        // Every point of the run is already relative to its tile; only the name wraps.
        run.x = tileColumn(run.x, *run.pieces.front().jam);
        // The rvalue insert leaves run untouched when its tile is already present.
        auto entry = tileMap.insert(std::move(run));
        // Moving the front piece takes everything, as a run has just one. Pieces on a tile
        // therefore keep the order of joinedList.
        if (!entry.second) entry.first.pieces.push_back(std::move(run.pieces.front()));
    }
}

// The templates are defined in this .cpp, so only the grids instantiated here can be linked.
template class GTileCutter<GMercator::GMCalculus>;

}  // namespace GGeographicZoom
