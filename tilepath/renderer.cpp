#include "tilepath/renderer.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/console.h"
#include "base/platform.h"
#include "drawing/tile_blocks.h"
#include "storing/output_file.h"

namespace {

// Runs work(surfaceIndex, itemIndex) for every item on up to surfaces threads, this one
// being surface 0. Items are taken in ascending order; ranks, when given, are their places
// in map order (the order of failures). Once an item fails, the items of lower rank still
// run, those of higher rank are only handed to skip(surfaceIndex, itemIndex), which must
// not throw, and the threads stop as soon as no lower rank is left. So every item before
// the failure of least rank has run, or failed, before the threads are joined, and that
// failure is rethrown: the one a single thread in map order would raise. A thread that
// cannot be started (a process limit) leaves fewer threads, never a running thread
// without its join.
template <class Work, class Skip>
void forEachInOrder(std::size_t items, std::size_t surfaces, const std::vector<std::size_t>& ranks,
                    Work work, Skip skip) {
    const bool ranked = !ranks.empty();
    std::vector<std::size_t> lowestFrom;  // the least rank at or after each item
    if (ranked) {
        lowestFrom.assign(items + 1, SIZE_MAX);
        for (std::size_t k = items; k-- > 0;) lowestFrom[k] = std::min(lowestFrom[k + 1], ranks[k]);
    }
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> failedRank{SIZE_MAX};
    std::mutex failureLock;
    std::exception_ptr failure;

    auto loop = [&](std::size_t surface) {
        for (;;) {
            const std::size_t index = next.fetch_add(1);
            if (index >= items || (ranked ? lowestFrom[index] : index) > failedRank.load()) break;
            const std::size_t rank = ranked ? ranks[index] : index;
            if (rank > failedRank.load()) {
                skip(surface, index);
                continue;
            }
            try {
                work(surface, index);
            } catch (...) {
                std::lock_guard<std::mutex> guard(failureLock);
                if (rank < failedRank.load()) {
                    failedRank = rank;
                    failure = std::current_exception();
                }
            }
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(surfaces - 1);
    for (std::size_t k = 1; k < surfaces; ++k) {
        try {
            threads.emplace_back(loop, k);
        } catch (const std::system_error&) {
            break;
        }
    }
    loop(0);
    for (std::thread& thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
}

template <class Work>
void forEachInOrder(std::size_t items, std::size_t surfaces, Work work) {
    forEachInOrder(items, surfaces, {}, work, [](std::size_t, std::size_t) {});
}

}  // namespace

GRenderer& GRenderer::create(const std::string& outputRoot, GTileStore& store,
                             const GTileEncoding& encoding, int workers,
                             const GTileLayout& layout) {
    GRenderer* renderer =
        new (std::nothrow) GRenderer(outputRoot, store, encoding, workers, layout);
    if (renderer == nullptr) throw GRendererAllocationError();
    return *renderer;
}

GRenderer::GRenderer(const std::string& outputRoot_, GTileStore& store_,
                     const GTileEncoding& encoding_, int workers_, const GTileLayout& layout_)
    : draw(layout_.tilePixels),
      outputRoot(outputRoot_),
      store(store_),
      encoding(encoding_),
      layout(layout_),
      workers(workers_ < 1 ? 1 : workers_) {
    for (int k = 1; k < workers; ++k) {
        workerDraws.push_back(std::make_unique<GCairo::GDraw>(layout.tilePixels));
    }
    draw.setArrowLineWidth(layout.arrowLineWidth);
    draw.setOutline(layout.outline);
    for (auto& workerDraw : workerDraws) {
        workerDraw->setArrowLineWidth(layout.arrowLineWidth);
        workerDraw->setOutline(layout.outline);
    }
    // A surface saved as a file goes in place as every tile file does.
    GCairo::pngFileWriter = [](const std::string& fileName, std::string&& png) {
        return writeWholeFile(fileName, std::move(png));
    };
    FileGenerationWriters = workers;
}

void GRenderer::beginZoom(int zoom, double lineWidth) {
    zoomNumber = zoom;
    zoomText = intToText(zoom);
    zoomDirectory = outputRoot + "/" + zoomText + "/";
    store.beginLevel(zoom);
    levelStartTicks = platform::tickCount();
    reports.push_back(GLevelReport());
    reports.back().zoom = zoom;
    bandedPixels.clear();  // keyed by the tiles of the level before
    std::vector<std::uint32_t>().swap(bandStorage);
    aheadLevels.clear();
    draw.setLineWidth(lineWidth);
    for (auto& workerDraw : workerDraws) workerDraw->setLineWidth(lineWidth);
}

void GRenderer::drawTile(GCairo::GDraw& surface, const GTile& tile, const std::uint32_t* pixels) {
    const auto banded = bandedPixels.find(&tile);
    if (pixels != nullptr) {
        surface.copyFrom(pixels);
    } else if (banded != bandedPixels.end()) {
        surface.copyFrom(banded->second);
    } else {
        surface.drawPieces(tile);
    }
}

void GRenderer::renderOn(GCairo::GDraw& surface, std::size_t k, GHelperTile* helped) {
    const GTile& tile = *order[k];
    GEncodedTile encoded;
    if (!digests.empty()) encoded.digest = digests[k];
    if (!imageWanted[k]) {
        encoded.state = GEncodedTile::Image::kept;
    } else {
        GTileEncoding::Result result;
        if (helped != nullptr && helped->drawn != GBandProcesses::Drawn::drawHere) {
            result = helped->drawn == GBandProcesses::Drawn::blank ? GTileEncoding::Result::nothing
                                                                    : GTileEncoding::Result::image;
            encoded.image = std::move(helped->png);
        } else if (encoding.encodesPixels()) {
            drawTile(surface, tile, helped != nullptr ? helped->pixels : nullptr);
            try {
                result = encoding.encodePixels(surface.pixels(), encoded.image);
            } catch (...) {
                surface.clear();  // the next tile on this surface starts clear
                throw;
            }
            surface.clear();
        } else {
            result = encoding.encodeTile(tile, encoded.image);
        }
        if (result == GTileEncoding::Result::nothing) return;  // no files
        if (result == GTileEncoding::Result::failed) encoded.state = GEncodedTile::Image::failed;
    }
    if (layout.records) encoding.encodeRecords(tile, encoded.records);
    store.put(ids[k], std::move(encoded));
}

void GRenderer::renderTile(const GTile& tile) {
    order.assign(1, &tile);
    ranks.clear();
    renderLevel();
}

void GRenderer::renderRequested(int zoom, double lineWidth, const GTile& tile) {
    zoomNumber = zoom;
    if (draw.lineWidth != lineWidth) draw.setLineWidth(lineWidth);
    bandedPixels.clear();
    endRound();
    order.assign(1, &tile);
    ranks.clear();
    ids.assign(1, GTileId{zoom, tile.x, tile.y});
    digests.clear();
    if (store.comparesDigests()) digests.assign(1, encoding.digest(tile, lineWidth));
    imageWanted.assign(1, digests.empty() || store.wants(ids[0], digests[0]) ? 1 : 0);
    try {
        // A large tile is drawn in blocks by the renderer's workers, as in a level.
        if (workers > 1 && encoding.encodesPixels()) drawBands();
        GHelperTile helped;
        const bool byHelpers = workers == 1 && layout.requestHelpers != nullptr && imageWanted[0] &&
                               encoding.encodesPixels();
        if (byHelpers) {
            switch (layout.requestHelpers->draw(layout.requestKind, tile, lineWidth, helped.png)) {
                case GDrawingProcesses::Drawn::png:
                    helped.drawn = GBandProcesses::Drawn::png;
                    break;
                case GDrawingProcesses::Drawn::blank:
                    helped.drawn = GBandProcesses::Drawn::blank;
                    break;
                case GDrawingProcesses::Drawn::drawHere:
                    break;
            }
        }
        renderOn(draw, 0, byHelpers ? &helped : nullptr);
    } catch (...) {
        draw.clear();
        throw;
    }
}

void GRenderer::renderTiles(const GTileMap& tiles) {
    levelOrder(zoomNumber, tiles, order, ranks);
    renderLevel();
}

void GRenderer::levelOrder(int zoom, const GTileMap& tiles, std::vector<const GTile*>& tileOrder,
                           std::vector<std::size_t>& tileRanks) const {
    // This process's tiles, in map order.
    tileOrder.clear();
    for (const auto& entry : tiles) {
        const GTile& tile = entry.second;
        if (layout.shard.owns(zoom, tile.x, tile.y)) tileOrder.push_back(&tile);
    }
    tileRanks.clear();
    if (workers > 1 && store.columnsHaveDirectories()) spreadOverColumns(tileOrder, tileRanks);
}

void GRenderer::spreadOverColumns(std::vector<const GTile*>& tileOrder,
                                  std::vector<std::size_t>& tileRanks) {
    // The first tile of every column, then the second of every column, and so on: the
    // workers, taking the tiles in this order, write into as many directories at once
    // instead of queueing on one column's.
    std::vector<std::size_t> columnStarts;
    for (std::size_t k = 0; k < tileOrder.size(); ++k) {
        if (k == 0 || tileOrder[k]->x != tileOrder[k - 1]->x) columnStarts.push_back(k);
    }
    if (columnStarts.size() < 2) return;
    columnStarts.push_back(tileOrder.size());
    std::vector<const GTile*> spread;
    spread.reserve(tileOrder.size());
    tileRanks.reserve(tileOrder.size());
    for (std::size_t row = 0; spread.size() < tileOrder.size(); ++row) {
        for (std::size_t column = 0; column + 1 < columnStarts.size(); ++column) {
            const std::size_t k = columnStarts[column] + row;
            if (k >= columnStarts[column + 1]) continue;
            spread.push_back(tileOrder[k]);
            tileRanks.push_back(k);
        }
    }
    tileOrder.swap(spread);
}

bool GRenderer::drawAhead(int zoom, double lineWidth, const GTileMap& tiles) {
    // The store's answers for a level come at its turn: a store that compares digests
    // draws each level from its own round.
    if (workers < 2 || layout.bandHelpers == nullptr || !encoding.encodesPixels() ||
        store.comparesDigests()) {
        return false;
    }
    // The current level's round is open already: its levels were chosen when it began.
    if (!roundLevels.empty() && roundLevels.front().zoom == zoomNumber) return false;
    // Only a few tiles ahead: where levels are many tiles each, they keep the workers busy.
    const std::size_t most = static_cast<std::size_t>(workers) * 32;
    std::size_t held = 0;
    for (const GAheadLevel& level : aheadLevels) held += level.order.size();
    GAheadLevel level{zoom, lineWidth, {}};
    std::vector<std::size_t> unused;
    levelOrder(zoom, tiles, level.order, unused);
    if (held + level.order.size() > most) return false;
    aheadLevels.push_back(std::move(level));
    return true;
}

void GRenderer::prepareStore() {
    if (prepared) return;
    prepared = true;
    store.prepare(mapOrder);
}

void GRenderer::endRound() {
    if (roundOpen) layout.bandHelpers->endTiles();
    roundOpen = false;
    roundLevels.clear();
}

void GRenderer::renderLevel() {
    ids.clear();
    for (const GTile* tile : order) ids.push_back(GTileId{zoomNumber, tile->x, tile->y});
    // In map order: the store is told so, and the densest tile is the first of the most
    // pieces in it.
    mapOrder = ids;
    for (std::size_t k = 0; k < ranks.size(); ++k) mapOrder[ranks[k]] = ids[k];
    GDensestTile fullest{zoomNumber, 0, 0, 0};
    std::size_t fullestRank = SIZE_MAX;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::size_t pieces = order[k]->pieces.size();
        const std::size_t rank = ranks.empty() ? k : ranks[k];
        if (pieces > fullest.pieces ||
            (pieces > 0 && pieces == fullest.pieces && rank < fullestRank)) {
            fullest = {zoomNumber, order[k]->x, order[k]->y, pieces};
            fullestRank = rank;
        }
    }
    if (fullest.pieces > 0) densest.push_back(fullest);
    // A store that compares digests answers for tiles it was told; for the others the
    // helpers' round begins before the store makes the level's directories.
    prepared = false;
    if (store.comparesDigests()) prepareStore();
    digests.clear();
    imageWanted.assign(order.size(), 1);
    const std::size_t surfaces =
        std::min<std::size_t>(static_cast<std::size_t>(workers), std::max<std::size_t>(order.size(), 1));
    if (store.comparesDigests()) {
        // What the store holds already is known before anything is drawn, so that the
        // drawing (bands, helpers) spends itself on the tiles that change.
        digests.resize(order.size());
        forEachInOrder(
            order.size(), surfaces, ranks,
            [&](std::size_t, std::size_t k) {
                digests[k] = encoding.digest(*order[k], draw.lineWidth);
                imageWanted[k] = store.wants(ids[k], digests[k]);
            },
            [](std::size_t, std::size_t) {});
    }
    auto keep = [&](GLevelReport report) {
        report.zoom = zoomNumber;
        report.seconds = (platform::tickCount() - levelStartTicks) / 1000.0;
        reports.back() = report;
    };
    try {
        renderAll();
    } catch (...) {
        // The summary of a failed run says what the failed level did before it stopped.
        keep(store.progress());
        throw;
    }
    keep(store.endLevel());
}

void GRenderer::renderAll() {
    const bool drawn = encoding.encodesPixels();
    // With helper processes they draw and encode the tiles, a bounded number ahead of the
    // threads, which take each tile's image in order and hand it to the store.
    if (drawn && workers > 1 && layout.bandHelpers != nullptr &&
        renderFromRound(*layout.bandHelpers)) {
        return;
    }
    // Otherwise (no helpers, or their round does not fit them) the threads draw.
    endRound();
    prepareStore();
    if (drawn && workers > 1) drawBands();
    if (workers == 1 || order.size() < 2) {
        for (std::size_t k = 0; k < order.size(); ++k) renderOn(draw, k, nullptr);
        return;
    }
    const std::size_t surfaces =
        std::min<std::size_t>(static_cast<std::size_t>(workers), order.size());
    forEachInOrder(
        order.size(), surfaces, ranks,
        [&](std::size_t surface, std::size_t k) { renderOn(surfaceOf(surface), k, nullptr); },
        [](std::size_t, std::size_t) {});
}

bool GRenderer::renderFromRound(GBandProcesses& helpers) {
    std::size_t base = 0;
    std::vector<char> banded;
    if (!roundLevels.empty() && roundLevels.front().zoom == zoomNumber &&
        roundLevels.front().order == order) {
        base = roundLevels.front().first;
        banded = std::move(roundLevels.front().banded);
        roundLevels.erase(roundLevels.begin());
    } else {
        endRound();
        if (order.empty()) {
            prepareStore();
            return true;
        }
        // This level's tiles, then those of the levels offered, each level a group.
        std::vector<GBandProcesses::RoundTile> round;
        std::vector<GRoundLevel> later;
        auto add = [&](const std::vector<const GTile*>& tiles, const std::vector<char>& wanted,
                       double lineWidth, std::vector<char>& drawnInBlocks) {
            std::vector<std::vector<GCairo::GPixelBlock>> blocks = blocksOf(tiles, wanted);
            drawnInBlocks.assign(tiles.size(), 0);
            const std::size_t group = later.size();
            for (std::size_t k = 0; k < tiles.size(); ++k) {
                drawnInBlocks[k] = blocks[k].empty() ? 0 : 1;
                round.push_back({tiles[k], lineWidth, !wanted[k], std::move(blocks[k]), group});
            }
        };
        add(order, imageWanted, draw.lineWidth, banded);
        const std::size_t own = round.size();
        for (GAheadLevel& level : aheadLevels) {
            later.push_back({level.zoom, round.size(), std::move(level.order), {}});
            add(later.back().order, std::vector<char>(later.back().order.size(), 1),
                level.lineWidth, later.back().banded);
        }
        aheadLevels.clear();
        bool begun = helpers.beginRound(round);
        if (!begun && !later.empty()) {
            // Too large for the shared memory with the later levels: this one alone.
            round.resize(own);
            later.clear();
            begun = helpers.beginRound(round);
        }
        if (!begun) return false;
        roundOpen = true;
        roundLevels = std::move(later);
    }
    prepareStore();
    // Ends the round unless it covers levels still to come; a failure ends it too.
    struct RoundEnd {
        GRenderer& renderer;
        bool keep = false;
        ~RoundEnd() {
            if (!keep) renderer.endRound();
        }
    } roundEnd{*this};
    const std::size_t surfaces = std::min<std::size_t>(static_cast<std::size_t>(workers),
                                                       std::max<std::size_t>(order.size(), 1));
    forEachInOrder(
        order.size(), surfaces, ranks,
        [&](std::size_t surface, std::size_t k) {
            GHelperTile helped;
            helped.drawn = helpers.takeTile(base + k, helped.png);
            // Drawn in blocks: its pixels, or, with the helpers gone, drawn here whole.
            if (banded[k] && imageWanted[k]) helped.pixels = helpers.takePixels(base + k);
            renderOn(surfaceOf(surface), k, &helped);
        },
        [&](std::size_t, std::size_t k) {
            // Past a failure of lower rank: not stored, but its slot among the helpers'
            // is given back, or they could not reach the tiles still to store.
            std::string png;
            helpers.takeTile(base + k, png);
        });
    roundEnd.keep = !roundLevels.empty();
    return true;
}

std::vector<std::vector<GCairo::GPixelBlock>> GRenderer::blocksOf(
    const std::vector<const GTile*>& tiles, const std::vector<char>& wanted) const {
    std::vector<std::vector<GCairo::GPixelBlock>> blocks(tiles.size());
    std::vector<std::size_t> segmentsOf(tiles.size(), 0);
    std::vector<char> large(tiles.size(), 0);
    std::size_t allSegments = 0;
    for (std::size_t k = 0; k < tiles.size(); ++k) {
        // A tile whose image the store holds is not drawn.
        if (!wanted[k]) continue;
        std::size_t segments = 0;
        for (const GTilePiece& piece : tiles[k]->pieces) {
            if (piece.pixelPoints.size() > 1) segments += piece.pixelPoints.size() - 1;
        }
        if (segments < layout.bandMinimumSegments) continue;
        large[k] = 1;
        segmentsOf[k] = segments;
        allSegments += segments;
    }
    // A block draws every stroke within reach of it, so blocks overlap: a tile is cut into
    // as few blocks as keep the workers busy, about four jobs each. Levels of many large
    // tiles draw most of them whole, a level of one or two is cut finely.
    const std::size_t jobSegments =
        std::max<std::size_t>({std::size_t(1), layout.bandMinimumSegments / 2,
                               allSegments / (static_cast<std::size_t>(workers) * 4)});
    for (std::size_t k = 0; k < tiles.size(); ++k) {
        if (!large[k]) continue;
        const int count = static_cast<int>(
            std::min<std::size_t>({static_cast<std::size_t>(workers), 16,
                                   (segmentsOf[k] + jobSegments - 1) / jobSegments}));
        blocks[k] = GCairo::tileBlocks(*tiles[k], std::max(count, 1), layout.tilePixels);
    }
    return blocks;
}

void GRenderer::drawBands() {
    // Drawing cannot fail the way writing can, so drawing these first changes neither the
    // files nor which failure a level reports.
    const std::vector<std::vector<GCairo::GPixelBlock>> blocks = blocksOf(order, imageWanted);
    std::vector<GBandProcesses::Band> bands;
    std::vector<const GTile*> banded;
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (blocks[k].empty()) continue;
        for (const GCairo::GPixelBlock& block : blocks[k]) {
            bands.push_back(GBandProcesses::Band{order[k], banded.size(), block});
        }
        banded.push_back(order[k]);
    }
    if (bands.empty()) return;
    const std::size_t pixels =
        static_cast<std::size_t>(layout.tilePixels) * static_cast<std::size_t>(layout.tilePixels);
    const std::uint32_t* drawn = layout.bandHelpers != nullptr
                                     ? layout.bandHelpers->draw(banded, bands, draw.lineWidth, draw)
                                     : nullptr;
    if (drawn == nullptr) {
        // By the threads of this process (no helpers, or the round did not fit them).
        bandStorage.assign(banded.size() * pixels, 0);
        std::uint32_t* storage = bandStorage.data();
        const std::size_t surfaces =
            std::min<std::size_t>(static_cast<std::size_t>(workers), bands.size());
        forEachInOrder(bands.size(), surfaces, [&](std::size_t surface, std::size_t index) {
            GCairo::GDraw& target = surfaceOf(surface);
            const GBandProcesses::Band& band = bands[index];
            target.drawBlockInto(*band.tile, band.block, storage + band.tileIndex * pixels);
        });
        drawn = storage;
    }
    for (std::size_t k = 0; k < banded.size(); ++k) bandedPixels[banded[k]] = drawn + k * pixels;
}
