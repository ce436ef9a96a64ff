/*
 * Builds tiles piece by piece and keeps them in a map ordered by column, then row. A piece is
 * opened with addPiece and filled by addPoint, which writes to the last piece and keeps its three
 * point vectors aligned by index. Maps cut separately are merged by joined, which moves tiles and
 * pieces instead of copying them.
 */
#include "zoom/tiles.h"

#include "base/parallel.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <queue>
#include <utility>
#include <vector>
#include <stdexcept>

const GJamRecord& defaultJamRecord() {
    static const GJamRecord record = std::make_shared<const GJam>();
    return record;
}

GTilePiece& GTile::addPiece(const GJam& jam) { return addPiece(std::make_shared<const GJam>(jam)); }

GTilePiece& GTile::addPiece(const GJamRecord& jam) {
    // Made with its record: a default piece would take and drop a reference to the shared
    // default record, one counter that every thread cutting a level would write.
    pieces.emplace_back(jam);
    return pieces.back();
}

// Needs an earlier addPiece: back() on an empty vector is undefined.
void GTile::addPoint(const GJamPoint& point) {
    GTilePiece& piece = pieces.back();
    piece.points.push_back(point);
    piece.pixelPoints.push_back(GMercator::GMCalculus::toTilePixel(point, x, y, metresPerPixel));
    piece.centiPixelPoints.push_back(
        GMercator::GMCalculus::toTileCentiPixel(point, x, y, metresPerPixel));
}

void GTile::addPoint(const GJamPoint& point, const GMercator::GPixelPoint& pixel,
                     const GMercator::GCentiPixelPoint& centiPixel) {
    GTilePiece& piece = pieces.back();
    piece.points.push_back(point);
    piece.pixelPoints.push_back(pixel);
    piece.centiPixelPoints.push_back(centiPixel);
}

bool GTile::operator==(const GTile& other) const {
    if (this == &other) throw std::logic_error("Tile cannot be compared with itself.");
    return x == other.x && y == other.y;
}

// A tile already present is left as it was, and the pieces of the new one are not merged into it.
// The returned reference survives later insertions, as map nodes do not move.
std::pair<GTile&, bool> GTileMap::insert(const GTile& tile) {
    auto result = entries.emplace(Key(tile.x, tile.y), tile);
    return {result.first->second, result.second};
}

std::pair<GTile&, bool> GTileMap::insert(GTile&& tile) {
    // Searched first because emplace may move from its argument even when the key exists; this way
    // a refused tile keeps its pieces for the caller.
    auto found = entries.find(Key(tile.x, tile.y));
    if (found != entries.end()) return {found->second, false};
    auto result = entries.emplace(Key(tile.x, tile.y), std::move(tile));
    return {result.first->second, true};
}

// With part 0 holding (1,1), (2,0) and part 1 holding (1,1), (1,3), the heads come out as (1,1) of
// part 0, (1,1) of part 1, (1,3), (2,0), and the second (1,1) adds its pieces to the first.
GTileMap GTileMap::joined(std::vector<GTileMap>&& parts) {
    // The first tile of every part, the least key first and of equal keys the earlier part.
    using Head = std::pair<Key, std::size_t>;
    std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (!parts[k].entries.empty()) heads.push({parts[k].entries.begin()->first, k});
    }
    GTileMap result;
    while (!heads.empty()) {
        const std::size_t k = heads.top().second;
        heads.pop();
        Entries& from = parts[k].entries;
        auto node = from.extract(from.begin());
        // Keys leave the heap in ascending order, so an equal key can only be the last entry; the
        // end hint below holds for the same reason.
        if (!result.entries.empty() && std::prev(result.entries.end())->first == node.key()) {
            std::vector<GTilePiece>& pieces = std::prev(result.entries.end())->second.pieces;
            std::vector<GTilePiece>& added = node.mapped().pieces;
            pieces.insert(pieces.end(), std::make_move_iterator(added.begin()),
                          std::make_move_iterator(added.end()));
        } else {
            result.entries.insert(result.entries.end(), std::move(node));
        }
        if (!from.empty()) heads.push({from.begin()->first, k});
    }
    return result;
}

void GTileMap::clear(int threads) {
    if (threads > 1 && entries.size() > 0) {
        // Runs of at most a few thousand pieces: the low levels have few tiles of many.
        constexpr std::size_t run = 4096;
        // A tile of 10000 pieces gives runs starting at 0, 4096 and 8192, the last one ending at
        // 10000.
        std::vector<std::pair<GTile*, std::size_t>> runs;
        for (auto& entry : entries) {
            for (std::size_t from = 0; from < entry.second.pieces.size(); from += run) {
                runs.emplace_back(&entry.second, from);
            }
        }
        // Runs never overlap and the pieces vectors are not resized here, so each thread writes
        // only its own pieces.
        forEachIndex(runs.size(), threads, [&](std::size_t k) {
            std::vector<GTilePiece>& pieces = runs[k].first->pieces;
            const std::size_t end = std::min(pieces.size(), runs[k].second + run);
            for (std::size_t i = runs[k].second; i < end; ++i) {
                GTilePiece& piece = pieces[i];
                piece.jam.reset();
                // Swapping with a temporary releases the memory on this thread; clear() would keep
                // the capacity.
                std::vector<GJamPoint>().swap(piece.points);
                std::vector<GMercator::GPixelPoint>().swap(piece.pixelPoints);
                std::vector<GMercator::GCentiPixelPoint>().swap(piece.centiPixelPoints);
            }
        });
    }
    entries.clear();
}
