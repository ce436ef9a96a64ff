// The tile tree: ROOT/ZOOM/COLUMN_ROW.png and .js on the default grid, ROOT/ZOOM/X/Y.png and
// .js (or .mvt) on the web grid. Every file is written whole before it gets its name
// (storing/output_file.h); what killed runs left of temporary files is removed as each
// directory is first used.
#pragma once

#include <atomic>
#include <ctime>
#include <string>
#include <vector>

#include "storing/tile_names.h"
#include "storing/tile_store.h"

// The directories of a tree, shared by the plain and the synced tree.
class GTreeDirectories {
  public:
    GTreeDirectories(const std::string& root, const GTileNaming& naming);

    // Creates ROOT/ZOOM/ (one level; an existing directory is used as it is) and removes
    // the temporary files interrupted runs left in it.
    void beginLevelDirectory(int zoom);
    // The web grid's column directories of the tiles, made and cleaned before any worker
    // writes into them.
    void prepareColumns(const std::vector<GTileId>& tiles);

    // The tile set as tiles.json describes the tree: its zoom range also takes in the
    // levels an earlier run left in the tree (one run per group of levels), and an empty
    // range never reads backwards.
    GTileSet withTreeLevels(GTileSet tileSet) const;
    // Removes what killed runs left of the root's documents (tiles.json, metadata.json):
    // their temporary files, named beside them while a document is replaced.
    void removeDocumentLeftovers() const;

    // "ROOT/ZOOM/" of the level.
    const std::string& zoomDirectory() const { return directory; }
    // "ZOOM/" + relative: the tile as the expired list names it.
    std::string tileName(const std::string& relative) const { return zoomText + "/" + relative; }

  protected:
    std::string root;
    GTileNaming naming;
    std::string zoomText;
    std::string directory;
    timespec createdAt;  // no temporary file of this run is older
    std::vector<int> preparedColumns;  // sorted
};

// A tree written afresh: every tile's files are written, whatever was there before.
class GTreeStore : public GTileStore, public GTreeDirectories {
  public:
    // writeTileJson: commit writes ROOT/tiles.json.
    GTreeStore(const std::string& root, const GTileNaming& naming, bool writeTileJson);

    void beginLevel(int zoom) override;
    void prepare(const std::vector<GTileId>& tiles) override { prepareColumns(tiles); }
    bool columnsHaveDirectories() const override { return naming.xyzDirectories; }
    void put(const GTileId& tile, GEncodedTile&& encoded) override;
    GLevelReport endLevel() override;
    GLevelReport progress() const override { return GLevelReport::allWritten(written, bytes); }
    void commit(const GTileSet& tileSet) override;

  private:
    bool writeTileJson;
    std::atomic<long> written{0};
    std::atomic<long long> bytes{0};
};
