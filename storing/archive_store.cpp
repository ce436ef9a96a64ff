/*
 * Encoded tiles pass straight through put to the archive, while per-level counters supply the
 * report. beginLevel must run before a level's first put, or the previous level's totals carry
 * over.
 */
#include "storing/archive_store.h"

#include <stdexcept>
#include <utility>

#include "base/console.h"
#include "base/platform.h"

GArchiveStore::GArchiveStore(std::unique_ptr<GTileArchive> archive_, const std::string& suffix_)
    : archive(std::move(archive_)), suffix(suffix_) {}

void GArchiveStore::beginLevel(int) {
    written = 0;
    bytes = 0;
}

void GArchiveStore::put(const GTileId& tile, GEncodedTile&& encoded) {
    if (encoded.state != GEncodedTile::Image::encoded) {
        throw std::runtime_error("PNG - Failed to encode tile " + intToText(tile.zoom) + "/" +
                                 intToText(tile.x) + "/" + intToText(tile.y) + suffix);
    }
    // Taken before the two strings are moved from, but counted only after add returns, so a tile
    // whose add throws is not reported.
    const long long size = static_cast<long long>(encoded.image.size() + encoded.records.size());
    const int start = platform::tickCount();
    archive->add(tile.zoom, tile.x, tile.y, std::move(encoded.image), std::move(encoded.records));
    FileGenerationTicks += platform::tickCount() - start;
    bytes += size;
    ++written;
}

GLevelReport GArchiveStore::endLevel() {
    return GLevelReport::allWritten(written, bytes);
}
