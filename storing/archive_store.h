// An archive (storing/tile_archive.h) as a store: each tile's image and records are added to
// it, and the run's commit puts the archive in place.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "storing/tile_archive.h"
#include "storing/tile_names.h"
#include "storing/tile_store.h"

class GArchiveStore : public GTileStore {
  public:
    // suffix: of the tile names in messages ("@2x" at twice the scale).
    GArchiveStore(std::unique_ptr<GTileArchive> archive, const std::string& suffix);

    void beginLevel(int zoom) override;
    void put(const GTileId& tile, GEncodedTile&& encoded) override;
    GLevelReport endLevel() override;
    GLevelReport progress() const override { return GLevelReport::allWritten(written, bytes); }
    void commit(const GTileSet& tileSet) override { archive->commit(tileSet); }

  private:
    std::unique_ptr<GTileArchive> archive;
    std::string suffix;
    std::atomic<long> written{0};
    std::atomic<long long> bytes{0};
};
