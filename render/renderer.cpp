#include "render/renderer.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/console.h"
#include "base/platform.h"
#include "render/json_writer.h"
#include "render/leftovers.h"
#include "render/output_file.h"
#include "render/png_encoder.h"
#include "render/tile_names.h"
#include "render/tile_stamp.h"
#include "render/vector_tile.h"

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

// A tile cut into up to count blocks of about as many segments each, by the middle of each
// segment: the fullest block is split across its longer side at its median, as long as it
// can be. A stroke costs about the same whatever its length, every block also draws the
// strokes within reach of its edges (so square blocks share fewer than bands of rows), and
// a low level's city fills only part of its tile.
std::vector<GCairo::GPixelBlock> tileBlocks(const GTile& tile, int count, int side) {
    struct Middle {
        float x, y;
    };
    std::vector<Middle> middles;
    auto inside = [&](double v) {
        return static_cast<float>(v >= 0 && v < side ? v : (v >= side ? side - 1 : 0));
    };
    for (const GTilePiece& piece : tile.pieces) {
        const auto& points = piece.pixelPoints;
        for (std::size_t i = 1; i < points.size(); ++i) {
            middles.push_back({inside((points[i - 1].x + points[i].x) / 2),
                               inside((points[i - 1].y + points[i].y) / 2)});
        }
    }
    struct Part {
        GCairo::GPixelBlock block;
        std::size_t begin, end;  // its middles
    };
    std::vector<Part> parts{{{0, side, 0, side}, 0, middles.size()}};
    while (static_cast<int>(parts.size()) < count) {
        Part* fullest = &parts[0];
        for (Part& part : parts) {
            if (part.end - part.begin > fullest->end - fullest->begin) fullest = &part;
        }
        GCairo::GPixelBlock& block = fullest->block;
        const bool acrossRows = block.bottom - block.top >= block.right - block.left;
        const int low = acrossRows ? block.top : block.left;
        const int high = acrossRows ? block.bottom : block.right;
        if (high - low < 2) break;  // the fullest is one pixel wide: cut no further
        auto coordinate = [&](const Middle& m) { return acrossRows ? m.y : m.x; };
        const auto first = middles.begin() + static_cast<std::ptrdiff_t>(fullest->begin);
        const auto last = middles.begin() + static_cast<std::ptrdiff_t>(fullest->end);
        const auto median = first + (last - first) / 2;
        int edge = (low + high) / 2;
        if (first != last) {
            std::nth_element(first, median, last, [&](const Middle& a, const Middle& b) {
                return coordinate(a) < coordinate(b);
            });
            edge = std::min(high - 1, std::max(low + 1, static_cast<int>(coordinate(*median))));
        }
        const auto split = std::partition(first, last, [&](const Middle& m) {
            return coordinate(m) < static_cast<float>(edge);
        });
        Part second = *fullest;
        fullest->end = static_cast<std::size_t>(split - middles.begin());
        second.begin = fullest->end;
        (acrossRows ? block.bottom : block.right) = edge;
        (acrossRows ? second.block.top : second.block.left) = edge;
        parts.push_back(second);
    }
    std::vector<GCairo::GPixelBlock> blocks;
    for (const Part& part : parts) blocks.push_back(part.block);
    return blocks;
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
    zoomNumber = zoom;
    zoomText = intToText(zoom);
    zoomDirectory = outputRoot + "/" + zoomText + "/";
    if (layout.archive == nullptr) {
        // Failure is not fatal here: an existing directory is fine, anything else shows up
        // as the first tile's file error.
        platform::makeDirectory(zoomDirectory);
        removeLeftovers(zoomDirectory, createdAt);
    }
    preparedColumns.clear();
    levelStartTicks = platform::tickCount();
    reports.push_back(GLevelReport());
    reports.back().zoom = zoom;
    levelWritten = 0;
    levelUnchanged = 0;
    levelBytes = 0;
    bandedPixels.clear();  // keyed by the tiles of the level before
    std::vector<std::uint32_t>().swap(bandStorage);
    presentTiles.clear();
    existingTiles.clear();
    if (layout.sync) {
        findExistingTiles();
        if (!replaced)
            replaced = std::make_unique<GDeferredRemoval>(outputRoot + "/.jamtiles-held");
    }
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

void GRenderer::prepareColumns(const std::vector<const GTile*>& tiles) {
    if (!layout.xyzDirectories || layout.archive != nullptr) return;
    for (const GTile* tile : tiles) prepareColumn(tile->x);
}

void GRenderer::renderTile(const GTile& tile) {
    if (layout.xyzDirectories && layout.archive == nullptr) prepareColumn(tile.x);
    renderTileOn(draw, tile);
}

void GRenderer::drawTile(GCairo::GDraw& surface, const GTile& tile) {
    const auto banded = bandedPixels.find(&tile);
    if (banded != bandedPixels.end()) {
        surface.copyFrom(banded->second);
    } else {
        surface.drawPieces(tile);
    }
}

void GRenderer::archiveTile(GCairo::GDraw& surface, const GTile& tile, GEncodedTile* encoded) {
    std::string png;
    if (encoded != nullptr && encoded->ready()) {
        if (encoded->blank()) return;
        png = std::move(encoded->png);
    } else {
        drawTile(surface, tile);
        if (surface.isBlank()) return;
        const bool made = encodePng(surface.imageSurface, png);
        surface.clear();
        if (!made) throw std::runtime_error("PNG - Failed to encode tile " + tileId(
            intToText(tile.x) + "/" + intToText(tile.y) + layout.suffix));
    }
    std::string text = GJson::tileJsonText(tile);
    const long long bytes = static_cast<long long>(png.size() + text.size());
    const int start = platform::tickCount();
    layout.archive->add(zoomNumber, tile.x, tile.y, std::move(png), std::move(text));
    FileGenerationTicks += platform::tickCount() - start;
    levelBytes += bytes;
    ++levelWritten;
}

void GRenderer::vectorTile(const GTile& tile) {
    std::string bytes = GVectorTile::encodeTile(tile, layout.tilePixels);
    if (bytes.empty()) return;  // nothing of it reaches the tile
    const int start = platform::tickCount();
    const long long size = static_cast<long long>(bytes.size());
    if (layout.archive != nullptr) {
        layout.archive->add(zoomNumber, tile.x, tile.y, std::move(bytes), std::string());
    } else {
        const std::string path =
            zoomDirectory + intToText(tile.x) + "/" + intToText(tile.y) + ".mvt";
        if (!writeWholeFile(path, std::move(bytes))) {
            throw std::runtime_error("MVT - Failed to write " + path);
        }
    }
    FileGenerationTicks += platform::tickCount() - start;
    levelBytes += size;
    ++levelWritten;
}

void GRenderer::renderTileOn(GCairo::GDraw& surface, const GTile& tile, GEncodedTile* encoded) {
    if (layout.vectorTiles) {
        vectorTile(tile);
        return;
    }
    if (layout.archive != nullptr) {
        archiveTile(surface, tile, encoded);
        return;
    }
    const std::string relative =
        intToText(tile.x) + (layout.xyzDirectories ? "/" : "_") + intToText(tile.y) + layout.suffix;
    const std::string name = zoomDirectory + relative;
    if (layout.sync) {
        syncTile(surface, tile, name, relative);
        return;
    }
    const bool ready = encoded != nullptr && encoded->ready();
    if (layout.skipBlankTiles) {
        if (ready && encoded->blank()) return;
        if (!ready) {
            drawTile(surface, tile);
            if (surface.isBlank()) return;
        }
    }
    const std::string jsonPath = name + ".js";  // the writer keeps a reference to it
    GJson::GJSObjectNotation json(jsonPath);
    if (!layout.skipBlankTiles && !ready) drawTile(surface, tile);
    for (const GTilePiece& piece : tile.pieces) json.addRecord(piece);
    if (ready) {
        GCairo::writePngFile(name + ".png", std::move(encoded->png));
    } else {
        surface.saveToPng(name + ".png");  // clears the surface, also when it fails
    }
    json.finish();
    ++levelWritten;
}

namespace {

// A tile file of this layout: "COLUMN_ROW" (withRow) or "Y", exactly suffix, ".png" or
// ".js"; stem is the name without its extension.
bool isTileFileName(const std::string& name, bool withRow, const std::string& suffix,
                    std::string& stem) {
    using namespace GTileNames;
    std::size_t at = 0;
    bool hasRow = false;
    if (!skipTileNumbers(name, at, hasRow) || hasRow != withRow) return false;
    if (!skipText(name, at, suffix.c_str())) return false;
    const std::size_t stemEnd = at;
    if (!(skipText(name, at, ".png") || skipText(name, at, ".js")) || at != name.size()) {
        return false;
    }
    stem = name.substr(0, stemEnd);
    return true;
}

struct DirectoryClose {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

// The stems of the tile files of one directory, "prefix" put before each.
void listTiles(const std::string& directory, const std::string& prefix, bool withRow,
               const std::string& suffix, std::vector<std::string>& stems) {
    std::unique_ptr<DIR, DirectoryClose> listing(::opendir(directory.c_str()));
    if (!listing) return;
    while (const dirent* entry = ::readdir(listing.get())) {
        std::string stem;
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
        if (isTileFileName(entry->d_name, withRow, suffix, stem)) stems.push_back(prefix + stem);
    }
}

}  // namespace

void GRenderer::findExistingTiles() {
    if (!layout.xyzDirectories) {
        listTiles(zoomDirectory, "", true, layout.suffix, existingTiles);
    } else {
        std::unique_ptr<DIR, DirectoryClose> listing(::opendir(zoomDirectory.c_str()));
        while (listing) {
            const dirent* entry = ::readdir(listing.get());
            if (entry == nullptr) break;
            const std::string column = entry->d_name;
            std::size_t at = 0;
            if (!GTileNames::skipNumber(column, at, false) || at != column.size()) continue;
            listTiles(zoomDirectory + column, column + "/", false, layout.suffix, existingTiles);
        }
    }
    std::sort(existingTiles.begin(), existingTiles.end());
    existingTiles.erase(std::unique(existingTiles.begin(), existingTiles.end()),
                        existingTiles.end());
    if (layout.shard.count > 1) {
        // The other shards' tiles are theirs to keep or remove.
        existingTiles.erase(
            std::remove_if(existingTiles.begin(), existingTiles.end(),
                           [&](const std::string& stem) {
                               char* end = nullptr;
                               const long x = std::strtol(stem.c_str(), &end, 10);
                               const long y = std::strtol(end + 1, nullptr, 10);
                               return !layout.shard.owns(zoomNumber, static_cast<int>(x),
                                                         static_cast<int>(y));
                           }),
            existingTiles.end());
    }
}

std::string GRenderer::tileId(const std::string& relative) const {
    return zoomText + "/" + relative;
}

void GRenderer::noteWritten(const std::string& relative, std::size_t bytes) {
    std::lock_guard<std::mutex> guard(levelLock);
    presentTiles.push_back(relative);
    if (bytes > 0) {
        ++levelWritten;
        levelBytes += static_cast<long long>(bytes);
        expired.push_back(tileId(relative));
    } else {
        ++levelUnchanged;
    }
}

GRenderer::Replaced GRenderer::replaceTileFile(const std::string& path, std::string&& bytes,
                                               bool exists) {
    GOutputFile file(path);
    if (!file.isOpen()) return Replaced::notCreated;
    file.releaseReplacedTo(replaced.get());
    if (exists) file.expectReplacing();
    file.assign(std::move(bytes));
    return file.commit() ? Replaced::done : Replaced::notWritten;
}

void GRenderer::syncTile(GCairo::GDraw& surface, const GTile& tile, const std::string& name,
                         const std::string& relative) {
    const std::string pngPath = name + ".png";
    const std::string jsonPath = name + ".js";
    const GDigest digest =
        drawDigest(tile, layout.tilePixels, surface.lineWidth, surface.arrowLineWidth);
    std::size_t bytes = 0;
    int start = platform::tickCount();
    const bool existed = std::binary_search(existingTiles.begin(), existingTiles.end(), relative);
    const bool current = existed && pngIsCurrent(pngPath, digest);
    FileGenerationTicks += platform::tickCount() - start;
    if (!current) {
        surface.drawPieces(tile);
        if (layout.skipBlankTiles && surface.isBlank()) return;  // removed with the absent
        std::string png;
        const bool encoded = encodePng(surface.imageSurface, png);
        surface.clear();
        start = platform::tickCount();
        png = stampedPng(png, digest);
        bytes += png.size();
        const bool written =
            encoded && replaceTileFile(pngPath, std::move(png), existed) == Replaced::done;
        FileGenerationTicks += platform::tickCount() - start;
        if (!written) throw std::runtime_error("PNG - Failed to write " + pngPath);
    }
    start = platform::tickCount();
    std::string text = GJson::tileJsonText(tile);
    std::string old;
    const bool jsonExists = readWholeFile(jsonPath, old);
    if (!jsonExists || old != text) {
        bytes += text.size();
        const Replaced result = replaceTileFile(jsonPath, std::move(text), jsonExists);
        if (result == Replaced::notCreated) {
            throw std::runtime_error("JSON - Failed to create " + jsonPath);
        }
        if (result == Replaced::notWritten) {
            throw std::runtime_error("JSON - Failed to write " + jsonPath);
        }
    }
    FileGenerationTicks += platform::tickCount() - start;
    noteWritten(relative, bytes);
}

void GRenderer::removeAbsentTiles() {
    std::sort(presentTiles.begin(), presentTiles.end());
    long removed = 0;
    for (const std::string& stem : existingTiles) {
        if (std::binary_search(presentTiles.begin(), presentTiles.end(), stem)) continue;
        const std::string path = zoomDirectory + stem;
        const bool png = ::unlink((path + ".png").c_str()) == 0;
        const bool json = ::unlink((path + ".js").c_str()) == 0;
        if (png || json) {
            ++removed;
            expired.push_back(tileId(stem));
        }
        if (layout.xyzDirectories && layout.shard.count == 1) {
            // A column directory left empty goes too; one with anything else in it stays.
            // (Not with shards: another process may be about to write into it.)
            ::rmdir((zoomDirectory + stem.substr(0, stem.find('/'))).c_str());
        }
    }
    reports.back().removed = removed;
}

void GRenderer::renderTiles(const GTileMap& tiles) {
    // This process's tiles, in map order.
    std::vector<const GTile*> order;
    order.reserve(tiles.size());
    for (const auto& entry : tiles) {
        if (layout.shard.owns(zoomNumber, entry.second.x, entry.second.y)) {
            order.push_back(&entry.second);
        }
    }
    prepareColumns(order);
    renderAll(order);
    if (layout.sync) {
        removeAbsentTiles();
        replaced.reset();  // the level's replaced files are gone before the level ends
    }
    GLevelReport& report = reports.back();
    report.written = levelWritten;
    report.unchanged = levelUnchanged;
    report.bytesWritten = levelBytes;
    report.tiles = layout.sync ? static_cast<long>(presentTiles.size()) : levelWritten.load();
    report.seconds = (platform::tickCount() - levelStartTicks) / 1000.0;
}

void GRenderer::renderAll(const std::vector<const GTile*>& order) {
    // The column directories are ready (prepareColumns).
    const bool drawnApart = workers > 1 && !layout.sync && !layout.vectorTiles;
    if (drawnApart) drawBands(order);
    if (workers == 1 || order.size() < 2) {
        for (const GTile* tile : order) renderTileOn(draw, *tile);
        return;
    }
    // The helpers draw and encode the tiles, a bounded number ahead of the threads, which
    // take each tile's PNG in order and write the files as they would have.
    GBandProcesses* helpers = drawnApart ? layout.bandHelpers : nullptr;
    if (helpers != nullptr) {
        std::vector<bool> own(order.size());
        for (std::size_t k = 0; k < order.size(); ++k) own[k] = bandedPixels.count(order[k]) > 0;
        const bool skipBlank = layout.skipBlankTiles || layout.archive != nullptr;
        if (!helpers->beginTiles(order, own, draw.lineWidth, skipBlank)) helpers = nullptr;
    }
    struct RoundEnd {
        GBandProcesses* helpers;
        ~RoundEnd() {
            if (helpers != nullptr) helpers->endTiles();
        }
    } roundEnd{helpers};
    const std::size_t surfaces =
        std::min<std::size_t>(static_cast<std::size_t>(workers), order.size());
    forEachInOrder(order.size(), surfaces, [&](std::size_t surface, std::size_t index) {
        GCairo::GDraw& target = surface == 0 ? draw : *workerDraws[surface - 1];
        GEncodedTile encoded;
        if (helpers != nullptr) encoded.drawn = helpers->takeTile(index, encoded.png);
        try {
            renderTileOn(target, *order[index], &encoded);
        } catch (...) {
            // A failure before the PNG was written leaves drawn pixels behind.
            target.clear();
            throw;
        }
    });
}

void GRenderer::drawBands(const std::vector<const GTile*>& tiles) {
    // Drawing cannot fail the way writing can, so drawing these first changes neither the
    // files nor which failure a level reports.
    std::vector<GBandProcesses::Band> bands;
    std::vector<const GTile*> banded;
    std::vector<std::size_t> segmentsOf;
    std::size_t allSegments = 0;
    for (const GTile* tile : tiles) {
        std::size_t segments = 0;
        for (const GTilePiece& piece : tile->pieces) {
            if (piece.pixelPoints.size() > 1) segments += piece.pixelPoints.size() - 1;
        }
        if (segments < layout.bandMinimumSegments) continue;
        banded.push_back(tile);
        segmentsOf.push_back(segments);
        allSegments += segments;
    }
    // A block draws every stroke within reach of it, so blocks overlap: a tile is cut into
    // as few blocks as keep the workers busy, about four jobs each. Levels of many large
    // tiles draw most of them whole, a level of one or two is cut finely.
    const std::size_t jobSegments = std::max<std::size_t>(
        layout.bandMinimumSegments / 2, allSegments / (static_cast<std::size_t>(workers) * 4));
    for (std::size_t index = 0; index < banded.size(); ++index) {
        const GTile* tile = banded[index];
        const std::size_t segments = segmentsOf[index];
        const int count = static_cast<int>(std::min<std::size_t>(
            {static_cast<std::size_t>(workers), 16, (segments + jobSegments - 1) / jobSegments}));
        for (const GCairo::GPixelBlock& block : tileBlocks(*tile, count, layout.tilePixels)) {
            bands.push_back(GBandProcesses::Band{tile, index, block});
        }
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
            GCairo::GDraw& target = surface == 0 ? draw : *workerDraws[surface - 1];
            const GBandProcesses::Band& band = bands[index];
            target.drawBlockInto(*band.tile, band.block, storage + band.tileIndex * pixels);
        });
        drawn = storage;
    }
    for (std::size_t k = 0; k < banded.size(); ++k) bandedPixels[banded[k]] = drawn + k * pixels;
}
