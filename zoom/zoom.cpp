#include "zoom/zoom.h"

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "driver/platform.h"
#include "jamgeometry/offset.h"
#include "render/renderer.h"

namespace GGeographicZoom {

template <class Calculus>
GZoomT<Calculus>::GZoomT(GJamMap jams_, int zoom_)
    : zoomStartTicks(0),
      zoom(zoom_),
      jams(std::move(jams_)),
      renderer(GRenderer::instance),
      printsTime(true) {
    zoomStartTicks = platform::tickCount();
    setScales();
    renderer->beginZoom(zoom, lineWidth);
}

template <class Calculus>
GZoomT<Calculus>::GZoomT(GJamMap jams_, int zoom_, Detached)
    : zoomStartTicks(0), zoom(zoom_), jams(std::move(jams_)), renderer(nullptr), printsTime(false) {
    zoomStartTicks = platform::tickCount();
    setScales();
}

template <class Calculus>
void GZoomT<Calculus>::setScales() {
    metresPerPixel = Calculus::metresPerPixelAt(zoom);
    metresPerTile = Calculus::metresPerTileAt(zoom);
    lineWidth = Calculus::lineWidthAt(zoom);
    arrowLength = 2.5 * (lineWidth * metresPerPixel);
    arrowNeck = (lineWidth * metresPerPixel) * 1.5;
}

template <class Calculus>
GZoomT<Calculus>::~GZoomT() {
    if (printsTime) {
        std::cout << "Rendered for " << (platform::tickCount() - zoomStartTicks) / 1000.0 << " secs"
                  << std::endl;
    }
}

template <class Calculus>
void GZoomT<Calculus>::transformJam(GJam& jam) {
    std::vector<GJamPoint> shifted = offsetPolyline(*this, jam);
    jam.polyline = shifted;
}

template <class Calculus>
void GZoomT<Calculus>::transformJams() {
    // Each jam is changed before the next is visited: the arrow form relies on seeing the
    // jams before this one transformed and those after it untouched.
    for (auto& entry : jams) transformJam(entry.second);
}

template <class Calculus>
void GZoomT<Calculus>::buildTileMap() {
    for (const auto& entry : jams) cutJam(entry.second);
    joinRuns();
    distributeRuns();
}

template <class Calculus>
void GZoomT<Calculus>::buildTiles() {
    for (const auto& entry : jams) cutJam(entry.second);
    joinRuns();
    // Nothing reads the runs again; free them before the tile map takes its share.
    runs.clear();
    runs.shrink_to_fit();
    distributeRuns();
    joinedRuns.clear();
    joinedRuns.shrink_to_fit();
    renderer->renderTiles(tiles);
}

template <class Calculus>
GTile GZoomT<Calculus>::tileAt(const GJamPoint& point) const {
    GTile tile(metresPerTile, metresPerPixel);
    tile.x = Calculus::tileIndex(point.x, metresPerTile);
    tile.y = Calculus::tileIndex(point.y, metresPerTile);
    return tile;
}

template <class Calculus>
void GZoomT<Calculus>::cutJam(const GJam& jam) {
    if (jam.polyline.empty()) return;
    const GJamRecord record = std::make_shared<const GJam>(jam);
    for (const GJamPoint& point : record->polyline) cutPoint(record, point);
}

template <class Calculus>
void GZoomT<Calculus>::cutPoint(const GJamRecord& jam, const GJamPoint& point) {
    GTile tile = tileAt(point);
    if (!runs.empty()) {
        GTile& last = runs.back();
        if (last.x == tile.x && last.y == tile.y && last.pieces.front().jam->id == jam->id) {
            last.addPoint(point);
            cutArrow(last, *jam, point);
            return;
        }
    }
    tile.addPiece(jam);
    tile.addPoint(point);
    runs.push_back(std::move(tile));
    cutArrow(runs.back(), *jam, point);
}

template <class Calculus>
void GZoomT<Calculus>::cutArrow(GTile& run, const GJam& jam, const GJamPoint& point) {
    if (point.x != jam.arrow.lineEnd.x || point.y != jam.arrow.lineEnd.y) return;
    GTilePiece& piece = run.pieces.back();
    if (piece.jam->arrow.empty) return;
    piece.arrow = piece.jam->arrow;
    piece.pixelArrow.empty = false;
    piece.pixelArrow.leftWing =
        Calculus::toTilePixel(piece.arrow.leftWing, run.x, run.y, run.metresPerPixel);
    piece.pixelArrow.rightWing =
        Calculus::toTilePixel(piece.arrow.rightWing, run.x, run.y, run.metresPerPixel);
    piece.pixelArrow.tip = Calculus::toTilePixel(piece.arrow.tip, run.x, run.y, run.metresPerPixel);
    for (const GJamPoint* corner :
         {&piece.arrow.tip, &piece.arrow.leftWing, &piece.arrow.rightWing}) {
        GTile cornerTile = tileAt(*corner);
        if (cornerTile.x != run.x || cornerTile.y != run.y) addArrowRun(*corner, piece);
    }
}

template <class Calculus>
void GZoomT<Calculus>::addArrowRun(const GJamPoint& corner, const GTilePiece& piece) {
    runs.push_back(tileAt(corner));
    GTile& arrowRun = runs.back();
    GTilePiece& added = arrowRun.addPiece(piece.jam);
    added.pixelArrow.empty = false;
    added.pixelArrow.leftWing =
        Calculus::toTilePixel(piece.arrow.leftWing, arrowRun.x, arrowRun.y, metresPerPixel);
    added.pixelArrow.rightWing =
        Calculus::toTilePixel(piece.arrow.rightWing, arrowRun.x, arrowRun.y, metresPerPixel);
    added.pixelArrow.tip =
        Calculus::toTilePixel(piece.arrow.tip, arrowRun.x, arrowRun.y, metresPerPixel);
}

template <class Calculus>
void GZoomT<Calculus>::joinRuns() {
    if (runs.empty()) return;
    // The runs are not read after this pass, so records are moved out of them, not copied.
    GTile last = runs.front();
    bool firstAppended = false;
    for (std::size_t i = 1; i < runs.size(); ++i) {
        GTile& current = runs[i];
        if (current.pieces.front().points.empty()) {
            joinedRuns.push_back(current);  // an arrow run
            continue;
        }
        if (last.pieces.front().jam->id == current.pieces.front().jam->id) {
            bridgeRuns(last, current);
        }
        joinedRuns.push_back(std::move(last));
        joinedRuns.push_back(current);
        last = std::move(current);
        firstAppended = true;
    }
    if (!firstAppended) joinedRuns.push_back(std::move(last));
}

template <class Calculus>
void GZoomT<Calculus>::bridgeRuns(GTile& lastRun, GTile& currentRun) {
    GTilePiece& lastPiece = lastRun.pieces.front();
    GTilePiece& currentPiece = currentRun.pieces.front();
    const GJamPoint last = lastPiece.points.back();
    const GJamPoint first = currentPiece.points.front();

    const std::int64_t dx = std::int64_t(currentRun.x) - lastRun.x;
    const std::int64_t dy = std::int64_t(currentRun.y) - lastRun.y;
    const std::int64_t width = (dx < 0 ? -dx : dx) + 1;
    const std::int64_t height = (dy < 0 ? -dy : dy) + 1;
    // One corrupt vertex far away would otherwise fill the disk with in-between tiles.
    if (width * height > 65536) throw std::invalid_argument("Jam segment spans too many tiles.");

    lastPiece.pixelPoints.push_back(
        Calculus::toTilePixel(first, lastRun.x, lastRun.y, metresPerPixel));
    lastPiece.centiPixelPoints.push_back(
        Calculus::toTileCentiPixel(first, lastRun.x, lastRun.y, metresPerPixel));

    const int sx = dx >= 0 ? 1 : -1;
    const int sy = dy >= 0 ? 1 : -1;
    for (std::int64_t k = 0; k < width; ++k) {
        for (std::int64_t j = 0; j < height; ++j) {
            const int tx = static_cast<int>(lastRun.x + k * sx);
            const int ty = static_cast<int>(lastRun.y + j * sy);
            if (tx == lastRun.x && ty == lastRun.y) continue;
            if (tx == currentRun.x && ty == currentRun.y) break;
            joinedRuns.emplace_back(metresPerTile, metresPerPixel);
            GTile& between = joinedRuns.back();
            between.x = tx;
            between.y = ty;
            GTilePiece& piece = between.addPiece(lastPiece.jam);
            piece.pixelPoints.push_back(Calculus::toTilePixel(last, tx, ty, metresPerPixel));
            piece.pixelPoints.push_back(Calculus::toTilePixel(first, tx, ty, metresPerPixel));
            piece.centiPixelPoints.push_back(
                Calculus::toTileCentiPixel(last, tx, ty, metresPerPixel));
            piece.centiPixelPoints.push_back(
                Calculus::toTileCentiPixel(first, tx, ty, metresPerPixel));
        }
    }

    currentPiece.pixelPoints.insert(
        currentPiece.pixelPoints.begin(),
        Calculus::toTilePixel(last, currentRun.x, currentRun.y, metresPerPixel));
    currentPiece.centiPixelPoints.insert(
        currentPiece.centiPixelPoints.begin(),
        Calculus::toTileCentiPixel(last, currentRun.x, currentRun.y, metresPerPixel));
}

template <class Calculus>
void GZoomT<Calculus>::distributeRuns() {
    for (GTile& run : joinedRuns) {
        // The rvalue insert leaves run untouched when its tile is already present.
        auto entry = tiles.insert(std::move(run));
        if (!entry.second) entry.first.pieces.push_back(std::move(run.pieces.front()));
    }
}

template class GZoomT<GMercator::GMCalculus>;

}  // namespace GGeographicZoom
