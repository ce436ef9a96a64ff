/*
 * Keeps encoded tiles in a map under their relative names instead of writing files. One mutex
 * covers the map and the level's counters; beginLevel resets the counters but leaves earlier
 * levels' tiles in place.
 */
#include "storing/memory_store.h"

#include <stdexcept>
#include <utility>

void GMemoryStore::beginLevel(int) {
    std::lock_guard<std::mutex> guard(lock);
    written = 0;
    bytes = 0;
}

void GMemoryStore::put(const GTileId& tile, GEncodedTile&& encoded) {
    const std::string name = intToText(tile.zoom) + "/" + naming.relative(tile.x, tile.y);
    if (encoded.state != GEncodedTile::Image::encoded) {
        throw std::runtime_error("Failed to encode tile " + name);
    }
    // Measured before the strings are moved into the map. The records' size counts even when no
    // records extension is set.
    const long long size = static_cast<long long>(encoded.image.size() + encoded.records.size());
    std::lock_guard<std::mutex> guard(lock);
    contents[name + naming.imageExtension] = std::move(encoded.image);
    if (!naming.recordsExtension.empty()) {
        contents[name + naming.recordsExtension] = std::move(encoded.records);
    }
    ++written;
    bytes += size;
}

GLevelReport GMemoryStore::endLevel() {
    std::lock_guard<std::mutex> guard(lock);
    return GLevelReport::allWritten(written, bytes);
}
