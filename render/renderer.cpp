#include "render/renderer.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/console.h"
#include "base/platform.h"
#include "render/json_writer.h"
#include "render/leftovers.h"

namespace {

// Runs work(surfaceIndex, itemIndex) for every item on up to surfaces threads, this one
// being surface 0. Items are taken in ascending order, so every item before a failed one
// has been taken by some thread and finishes, or fails, before the threads are joined; the
// failure of the first failed item is then rethrown. A thread that cannot be started (a
// process limit) leaves fewer threads, never a running thread without its join.
template <class Work>
void forEachInOrder(std::size_t items, std::size_t surfaces, Work work) {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex failureLock;
    std::size_t failedAt = items;
    std::exception_ptr failure;

    auto loop = [&](std::size_t surface) {
        while (!stop.load()) {
            const std::size_t index = next.fetch_add(1);
            if (index >= items) break;
            try {
                work(surface, index);
            } catch (...) {
                std::lock_guard<std::mutex> guard(failureLock);
                if (index < failedAt) {
                    failedAt = index;
                    failure = std::current_exception();
                }
                stop = true;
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

}  // namespace

std::string intToText(int value) {
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    return std::string(digits, result.ptr);
}

GRenderer* GRenderer::instance = nullptr;

void GRenderer::create(const std::string& outputRoot, int workers, const GTileLayout& layout) {
    GRenderer* renderer = new (std::nothrow) GRenderer(outputRoot, workers, layout);
    if (renderer == nullptr) throw GRendererAllocationError();
    instance = renderer;
}

GRenderer::GRenderer(const std::string& outputRoot_, int workers_, const GTileLayout& layout_)
    : draw(layout_.tilePixels),
      outputRoot(outputRoot_),
      layout(layout_),
      workers(workers_ < 1 ? 1 : workers_),
      createdAt(platform::wallClockNow()) {
    for (int k = 1; k < workers; ++k) {
        workerDraws.push_back(std::make_unique<GCairo::GDraw>(layout.tilePixels));
    }
    draw.setArrowLineWidth(layout.arrowLineWidth);
    for (auto& workerDraw : workerDraws) workerDraw->setArrowLineWidth(layout.arrowLineWidth);
    FileGenerationWriters = workers;
}

void GRenderer::beginZoom(int zoom, double lineWidth) {
    zoomText = intToText(zoom);
    zoomDirectory = outputRoot + "/" + zoomText + "/";
    // Failure is not fatal here: an existing directory is fine, anything else shows up as
    // the first tile's file error.
    platform::makeDirectory(zoomDirectory);
    removeLeftovers(zoomDirectory, createdAt);
    preparedColumns.clear();
    draw.setLineWidth(lineWidth);
    for (auto& workerDraw : workerDraws) workerDraw->setLineWidth(lineWidth);
}

void GRenderer::prepareColumn(int column) {
    const auto at = std::lower_bound(preparedColumns.begin(), preparedColumns.end(), column);
    if (at != preparedColumns.end() && *at == column) return;
    const std::string directory = zoomDirectory + intToText(column) + "/";
    platform::makeDirectory(directory);
    removeLeftovers(directory, createdAt);
    preparedColumns.insert(at, column);
}

void GRenderer::prepareColumns(const GTileMap& tiles) {
    if (!layout.xyzDirectories) return;
    for (const auto& entry : tiles) prepareColumn(entry.second.x);
}

void GRenderer::renderTile(const GTile& tile) {
    if (layout.xyzDirectories) prepareColumn(tile.x);
    renderTileOn(draw, tile);
}

void GRenderer::renderTileOn(GCairo::GDraw& surface, const GTile& tile) {
    const std::string name = zoomDirectory + intToText(tile.x) +
                             (layout.xyzDirectories ? "/" : "_") + intToText(tile.y) +
                             layout.suffix;
    if (layout.skipBlankTiles) {
        surface.drawPieces(tile);
        if (surface.isBlank()) return;
    }
    const std::string jsonPath = name + ".js";  // the writer keeps a reference to it
    GJson::GJSObjectNotation json(jsonPath);
    if (!layout.skipBlankTiles) surface.drawPieces(tile);
    for (const GTilePiece& piece : tile.pieces) json.addRecord(piece);
    surface.saveToPng(name + ".png");  // clears the surface, also when it fails
    json.finish();
}

void GRenderer::renderTiles(const GTileMap& tiles) {
    prepareColumns(tiles);
    if (workers == 1 || tiles.size() < 2) {
        for (const auto& entry : tiles) renderTile(entry.second);
        return;
    }
    std::vector<const GTile*> order;
    order.reserve(tiles.size());
    for (const auto& entry : tiles) order.push_back(&entry.second);
    const std::size_t surfaces =
        std::min<std::size_t>(static_cast<std::size_t>(workers), order.size());
    forEachInOrder(order.size(), surfaces, [&](std::size_t surface, std::size_t index) {
        GCairo::GDraw& target = surface == 0 ? draw : *workerDraws[surface - 1];
        try {
            renderTileOn(target, *order[index]);
        } catch (...) {
            // A failure before the PNG was written leaves drawn pixels behind.
            target.clear();
            throw;
        }
    });
}
