// The update mode's tree (--sync): each level's directory ends up holding exactly this
// run's tiles. A file whose bytes would not change is left alone (a PNG is not even drawn
// when its stamp says it was drawn from the same list; a vector tile or a records file is
// compared byte for byte), replaced files are freed off the workers' path, and the level's
// tiles that this run did not keep are removed at its end. With shards, only the shard's
// tiles are looked at. When the run hands its expired tiles on, the store is also the run's
// update log.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storing/output_file.h"
#include "storing/shard.h"
#include "storing/tree_store.h"
#include "storing/update_log.h"

class GSyncedTreeStore : public GTileStore, public GTreeDirectories, public GUpdateLog {
  public:
    // keepsExpired: the run hands its expired tiles on (--expired, --changes), and those of a
    // failed or killed run are kept in the tree (".jamtiles-pending-Z", per shard with
    // shards) until a later run's list has carried them: each tile is added to its level's
    // list before its files are written or removed.
    GSyncedTreeStore(const std::string& root, const GTileNaming& naming, const GShard& shard,
                     bool writeTileJson, bool keepsExpired = false);
    ~GSyncedTreeStore() override;

    void beginLevel(int zoom) override;
    void prepare(const std::vector<GTileId>& tiles) override { prepareColumns(tiles); }
    bool columnsHaveDirectories() const override { return naming.xyzDirectories; }
    bool comparesDigests() const override { return stamped; }
    bool wants(const GTileId& tile, const GDigest& digest) override;
    void put(const GTileId& tile, GEncodedTile&& encoded) override;
    GLevelReport endLevel() override;
    GLevelReport progress() const override;
    void commit(const GTileSet& tileSet) override;

    // The update log.
    const std::vector<GExpiredTile>& expiredTiles() const override { return expired; }
    // A tile a failed run touched (its files not known) is listed by what the tree holds.
    GChangeLists changedFiles() const override;
    void keepExpired() override;
    void expiredPublished() override;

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
    // Opens the level's pending list to add to, holding what it held (beginLevel).
    void openPending(const std::string& kept);
    void closePending();
    // Adds the tile (its name relative to the level) to the level's pending list, before
    // any of its files changes. Safe to call from several threads; throws
    // std::runtime_error when the list cannot take it.
    void notePending(const std::string& relative);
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
    int pendingFile = -1;                    // the level's pending list, open to append to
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
