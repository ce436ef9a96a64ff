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
    // keepsExpired: the run hands its expired tiles on (--expired, --changes), and those of a failed
    // run are kept in the tree (".jamtiles-pending-Z", per shard with shards) until a later
    // run's list has carried them.
    GSyncedTreeStore(const std::string& root, const GTileNaming& naming, const GShard& shard,
                     bool writeTileJson, bool keepsExpired = false);

    void beginLevel(int zoom) override;
    void prepare(const std::vector<GTileId>& tiles) override { prepareColumns(tiles); }
    bool columnsHaveDirectories() const override { return naming.xyzDirectories; }
    bool comparesDigests() const override { return stamped; }
    bool wants(const GTileId& tile, const GDigest& digest) override;
    void put(const GTileId& tile, GEncodedTile&& encoded) override;
    GLevelReport endLevel() override;
    GLevelReport progress() const override;
    void commit(const GTileSet& tileSet) override;
    const std::vector<GExpiredTile>& expiredTiles() const override { return expired; }
    void keepExpired() override;
    void expiredPublished() override;
    // A tile a failed run touched (its files not known) is listed by what the tree holds.
    GChangeLists changedFiles() const override;

  private:
    void findExistingTiles();
    void removeAbsentTiles();
    bool existed(const std::string& relative) const;
    // files: GExpiredTile's, none when the tile's files were current.
    void noteWritten(const GTileId& tile, const std::string& relative, std::size_t bytes,
                     unsigned char files);
    // The level's written tiles in map order, whatever order the workers wrote them in, as
    // one worker lists them.
    void orderLevelsWrites();
    std::string pendingPath(int level) const;
    void writePending(int level, std::size_t from);
    // Writes a tile file in place of whatever is at path.
    enum class Replaced { done, notCreated, notWritten };
    Replaced replaceTileFile(const std::string& path, std::string&& bytes, bool exists);

    GShard shard;
    bool writeTileJson;
    bool stamped;  // PNG images carry the stamp of their draw list
    int zoom = 0;
    std::unique_ptr<GSpareFiles> spares;  // replaced files, written into again
    std::vector<std::string> existingTiles;  // relative names, sorted
    bool keepsExpired;
    std::vector<int> levelsBegun;
    std::size_t levelExpiredStart = 0;       // where this level's entries begin in expired
    mutable std::mutex levelLock;            // guards what follows
    std::vector<std::string> presentTiles;   // written or kept by this run, any order
    std::vector<GExpiredTile> expired;
    std::size_t levelWritesStart = 0;                // this level's written tiles in expired
    std::vector<std::pair<int, int>> levelWrites;    // their columns and rows, in that order
    long written = 0;
    long unchanged = 0;
    long removed = 0;
    long long bytes = 0;
};
