/*
 * Stores tiles as separate files in a directory per zoom level. beginLevel must come before the
 * puts of a level, as it sets the directory they write into and clears the counts that put adds to
 * and endLevel reports. With X/Y names, prepareColumns makes the column directories within it.
 * commit follows the last level and, when asked to, writes the documents for all levels found in
 * the tree.
 */
#include "storing/tree_store.h"

#include <dirent.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "base/console.h"
#include "base/platform.h"
#include "storing/json_file.h"
#include "storing/leftovers.h"
#include "storing/output_file.h"

// The time is taken once, before anything is written through this object, and passed to each
// clean-up, to tell earlier runs' temporary files from this run's.
GTreeDirectories::GTreeDirectories(const std::string& root_, const GTileNaming& naming_)
    : root(root_), naming(naming_), createdAt(platform::wallClockNow()) {}

void GTreeDirectories::beginLevelDirectory(int zoom) {
    zoomText = intToText(zoom);
    directory = root + "/" + zoomText + "/";
    // Failure is not fatal here: an existing directory is fine, anything else shows up as
    // the first tile's file error. A directory made here holds nothing left over.
    if (!platform::makeDirectory(directory)) removeLeftovers(directory, createdAt);
    // The same X at another zoom is another directory, so the list starts afresh.
    preparedColumns.clear();
}

void GTreeDirectories::prepareColumns(const std::vector<GTileId>& tiles) {
    // COLUMN_ROW files lie directly in the zoom directory, which is ready by now.
    if (!naming.xyzDirectories) return;
    for (const GTileId& tile : tiles) {
        // The list stays sorted, so one search tells both whether a column is known and where it
        // belongs. With 5 and 9 in it, a first tile of column 7 goes between them, and later tiles
        // of column 7 are skipped.
        const auto at = std::lower_bound(preparedColumns.begin(), preparedColumns.end(), tile.x);
        if (at != preparedColumns.end() && *at == tile.x) continue;
        const std::string column = directory + intToText(tile.x) + "/";
        if (!platform::makeDirectory(column)) removeLeftovers(column, createdAt);
        preparedColumns.insert(at, tile.x);
    }
}

void GTreeDirectories::removeDocumentLeftovers() const {
    for (const char* document : {"tiles.json", "metadata.json"}) {
        removeLeftoversOf(root + "/" + document, createdAt);
    }
}

// Widens the zoom span to the levels on disk, so that a run of levels 12 to 13 over a tree that
// also holds level 10 reports 10 to 13. A directory counts once it holds a name that does not
// begin with a dot.
GTileSet GTreeDirectories::withTreeLevels(GTileSet tileSet) const {
    // A minZoom above maxZoom stands for an empty span: the first level found then sets both ends
    // instead of widening them. If none is found, 14 and 12 are swapped to 12 and 14.
    bool any = tileSet.minZoom <= tileSet.maxZoom;
    int low = tileSet.minZoom, high = tileSet.maxZoom;
    for (int zoom = 9; zoom <= 17; ++zoom) {
        DIR* listing = ::opendir((root + "/" + intToText(zoom)).c_str());
        if (listing == nullptr) continue;
        bool filled = false;
        while (const dirent* entry = ::readdir(listing)) {
            if (entry->d_name[0] != '.') {
                filled = true;
                break;
            }
        }
        ::closedir(listing);
        if (!filled) continue;
        low = any ? std::min(low, zoom) : zoom;
        high = any ? std::max(high, zoom) : zoom;
        any = true;
    }
    if (!any) std::swap(low, high);  // no level at all: the span asked for
    tileSet.minZoom = low;
    tileSet.maxZoom = high;
    return tileSet;
}

GTreeStore::GTreeStore(const std::string& root_, const GTileNaming& naming_, bool writeTileJson_)
    : GTreeDirectories(root_, naming_), writeTileJson(writeTileJson_) {}

void GTreeStore::beginLevel(int zoom) {
    beginLevelDirectory(zoom);
    written = 0;
    bytes = 0;
}

void GTreeStore::put(const GTileId& tile, GEncodedTile&& encoded) {
    const std::string name = directory + naming.relative(tile.x, tile.y);
    // The size is taken now because both strings are moved away below.
    const long long size = static_cast<long long>(encoded.image.size() + encoded.records.size());
    const std::string imagePath = name + naming.imageExtension;
    if (naming.recordsExtension.empty()) {
        const int start = platform::tickCount();
        // A state other than encoded writes nothing and fails the tile.
        const bool done = encoded.state == GEncodedTile::Image::encoded &&
                          writeWholeFile(imagePath, std::move(encoded.image));
        FileGenerationTicks += platform::tickCount() - start;
        if (!done) throw std::runtime_error("MVT - Failed to write " + imagePath);
    } else {
        // The records file is created first: a directory that cannot take it fails the tile
        // before its image is written. It is completed after the image, also when the image
        // fails (quietly, as the exception unwinds).
        const std::string recordsPath = name + naming.recordsExtension;
        GJson::GJSObjectNotation json(recordsPath);
        json.setFileText(std::move(encoded.records));
        const int start = platform::tickCount();
        bool done = false;
        if (encoded.state == GEncodedTile::Image::encoded) {
            GOutputFile file(imagePath);
            // A file that does not open and one that does not commit both leave done false and end
            // in the same exception.
            if (file.isOpen()) {
                file.assign(std::move(encoded.image));
                done = file.commit();
            }
        }
        FileGenerationTicks += platform::tickCount() - start;
        if (!done) throw std::runtime_error("PNG - Failed to write " + imagePath);
        json.finish();
    }
    // Reached only when nothing above has thrown, so a failed tile is not counted.
    ++written;
    bytes += size;
}

// This store neither compares nor removes tiles, so those counts stay 0.
GLevelReport GTreeStore::endLevel() {
    return GLevelReport::allWritten(written, bytes);
}

// The tiles are in place since their put, so only the documents remain.
void GTreeStore::commit(const GTileSet& tileSet) {
    if (!writeTileJson) return;
    removeDocumentLeftovers();
    ::writeTileJson(root, withTreeLevels(tileSet));
}
