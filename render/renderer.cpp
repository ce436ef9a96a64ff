#include "render/renderer.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "driver/platform.h"
#include "driver/run_stats.h"
#include "render/json_writer.h"

std::string intToText(int value) {
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    return std::string(digits, result.ptr);
}

GRenderer* GRenderer::instance = nullptr;

void GRenderer::create(const std::string& outputRoot) { create(outputRoot, 1); }

void GRenderer::create(const std::string& outputRoot, int workers) {
    GRenderer* renderer = new (std::nothrow) GRenderer(outputRoot, workers);
    if (renderer == nullptr) throw GRendererAllocationError();
    instance = renderer;
}

int tileWorkersFromEnvironment() {
    const char* text = std::getenv("JAMTILES_THREADS");
    if (text == nullptr) {
        const unsigned hardware = std::thread::hardware_concurrency();
        return hardware == 0 ? 1 : static_cast<int>(std::min(hardware, 1024u));
    }
    const std::string value = text;
    bool digits = !value.empty() && value.size() <= 9;
    for (char c : value) digits = digits && c >= '0' && c <= '9';
    const long count = digits ? std::strtol(value.c_str(), nullptr, 10) : 0;
    if (count < 1) {
        throw std::invalid_argument("JAMTILES_THREADS must be a positive integer, not \"" + value +
                                    "\"");
    }
    return static_cast<int>(std::min(count, 1024L));
}

GRenderer::GRenderer(const std::string& outputRoot_, int workers_)
    : outputRoot(outputRoot_), workers(workers_ < 1 ? 1 : workers_) {
    for (int k = 1; k < workers; ++k) workerDraws.push_back(std::make_unique<GCairo::GDraw>());
    FileGenerationWriters = workers;
}

void GRenderer::beginZoom(int zoom, double lineWidth) {
    rowText.clear();
    columnText.clear();
    zoomText = intToText(zoom);
    zoomDirectory = outputRoot + "/" + zoomText + "/";
    // Failure is not fatal here: an existing directory is fine, anything else shows up as
    // the first tile's file error.
    platform::makeDirectory(zoomDirectory);
    draw.setLineWidth(lineWidth);
    for (auto& workerDraw : workerDraws) workerDraw->setLineWidth(lineWidth);
}

void GRenderer::renderTile(const GTile& tile) { renderTileOn(draw, tile, columnText, rowText); }

void GRenderer::renderTileOn(GCairo::GDraw& surface, const GTile& tile, std::string& column,
                             std::string& row) {
    column = intToText(tile.x);
    row = intToText(tile.y);
    const std::string pngPath = zoomDirectory + column + "_" + row + ".png";
    const std::string jsonPath = zoomDirectory + column + "_" + row + ".js";
    GJson::GJSObjectNotation json(jsonPath);
    surface.drawPieces(tile);
    for (const GTilePiece& piece : tile.pieces) json.addRecord(piece);
    static_cast<GCairo::Surface&>(surface).saveToPng(pngPath);
    json.finish();
}

void GRenderer::renderTiles(const GTileMap& tiles) {
    if (workers == 1 || tiles.size() < 2) {
        for (const auto& entry : tiles) renderTile(entry.second);
        return;
    }
    std::vector<const GTile*> order;
    order.reserve(tiles.size());
    for (const auto& entry : tiles) order.push_back(&entry.second);

    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex failureLock;
    std::size_t failedAt = order.size();
    std::exception_ptr failure;

    auto work = [&](GCairo::GDraw& surface) {
        std::string column, row;
        while (!stop.load()) {
            // Tiles are taken in map order, so every tile before a failed one has been taken
            // by some worker and finishes, or fails, before the workers are joined.
            const std::size_t index = next.fetch_add(1);
            if (index >= order.size()) break;
            try {
                renderTileOn(surface, *order[index], column, row);
            } catch (...) {
                // Leave the surface clean for the next tile's drawing, then stop.
                surface.clear();
                std::lock_guard<std::mutex> guard(failureLock);
                if (index < failedAt) {
                    failedAt = index;
                    failure = std::current_exception();
                }
                stop = true;
            }
        }
    };
    const int count = static_cast<int>(std::min<std::size_t>(workers, order.size()));
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(count - 1));
    // A thread that cannot be started (a process limit) leaves fewer workers, never a
    // running thread without its join.
    for (int k = 1; k < count; ++k) {
        try {
            threads.emplace_back(work, std::ref(*workerDraws[static_cast<std::size_t>(k - 1)]));
        } catch (const std::system_error&) {
            break;
        }
    }
    work(draw);
    for (std::thread& thread : threads) thread.join();

    columnText = intToText(order.back()->x);
    rowText = intToText(order.back()->y);
    if (failure) std::rethrow_exception(failure);
}
