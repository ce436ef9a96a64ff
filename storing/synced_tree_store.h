// The update mode's tree (--sync): each level's directory ends up holding exactly this
// run's tiles. A file whose bytes would not change is left alone (a PNG is not even drawn
// when its stamp says it was drawn from the same list; a vector tile or a records file is
// compared byte for byte), replaced files are freed off the workers' path, and the level's
// tiles that this run did not keep are removed at its end. With shards, only the shard's
// tiles are looked at.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storing/output_file.h"
#include "storing/shard.h"
#include "storing/tree_store.h"

class GSyncedTreeStore : public GTileStore, public GTreeDirectories {
  public:
    GSyncedTreeStore(const std::string& root, const GTileNaming& naming, const GShard& shard,
                     bool writeTileJson);

    void beginLevel(int zoom) override;
    void prepare(const std::vector<GTileId>& tiles) override { prepareColumns(tiles); }
    bool comparesDigests() const override { return stamped; }
    bool wants(const GTileId& tile, const GDigest& digest) override;
    void put(const GTileId& tile, GEncodedTile&& encoded) override;
    GLevelReport endLevel() override;
    void commit(const GTileSet& tileSet) override;
    const std::vector<std::string>& expiredTiles() const override { return expired; }

  private:
    void findExistingTiles();
    void removeAbsentTiles();
    bool existed(const std::string& relative) const;
    void noteWritten(const std::string& relative, std::size_t bytes);
    // Writes a tile file in place of whatever is at path.
    enum class Replaced { done, notCreated, notWritten };
    Replaced replaceTileFile(const std::string& path, std::string&& bytes, bool exists);

    GShard shard;
    bool writeTileJson;
    bool stamped;  // PNG images carry the stamp of their draw list
    int zoom = 0;
    std::unique_ptr<GDeferredRemoval> replaced;
    std::vector<std::string> existingTiles;  // relative names, sorted
    std::mutex levelLock;                    // guards what follows
    std::vector<std::string> presentTiles;   // written or kept by this run, any order
    std::vector<std::string> expired;
    long written = 0;
    long unchanged = 0;
    long removed = 0;
    long long bytes = 0;
};
