// Tiles kept in memory under the tree's relative names ("ZOOM/X/Y.png", "ZOOM/X/Y.js",
// "ZOOM/COLUMN_ROW.png"...), with exactly the bytes the tree would hold: for tests, and for
// a server that answers tiles without a file system in between.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "storing/tile_names.h"
#include "storing/tile_store.h"

class GMemoryStore : public GTileStore {
  public:
    explicit GMemoryStore(const GTileNaming& naming) : naming(naming) {}

    void beginLevel(int zoom) override;
    void put(const GTileId& tile, GEncodedTile&& encoded) override;
    GLevelReport endLevel() override;
    GLevelReport progress() const override {
        std::lock_guard<std::mutex> guard(lock);
        return GLevelReport::allWritten(written, bytes);
    }
    void commit(const GTileSet&) override {}

    // Every file of the run by its name; not to be called while tiles are being put.
    const std::map<std::string, std::string>& files() const { return contents; }

  private:
    GTileNaming naming;
    mutable std::mutex lock;  // guards what follows
    std::map<std::string, std::string> contents;
    long written = 0;
    long long bytes = 0;
};
