// Where the tiles go: the tree, the synced tree, an archive, or memory. The renderer hands
// a store each tile of a level on the one tile path (digest, wants, draw and encode, put),
// whatever the store; a store never sees how a tile was drawn. A store's failures are
// std::runtime_error with the message the run reports. What an update changed is the synced
// tree's own record (storing/update_log.h).
#pragma once

#include <string>
#include <vector>

#include "encoding/tile_encoding.h"
#include "storing/tilejson.h"

// What a level did to the store.
struct GLevelReport {
    int zoom = 0;
    long tiles = 0;      // tiles of the level (files that exist after it)
    long written = 0;    // tiles with a file written
    long unchanged = 0;  // tiles whose files were all left as they were
    long removed = 0;    // tiles of an earlier run no longer touched, removed
    long long bytesWritten = 0;
    double seconds = 0;

    // A level of a store that writes every tile it is given.
    static GLevelReport allWritten(long tiles, long long bytes) {
        GLevelReport report;
        report.tiles = report.written = tiles;
        report.bytesWritten = bytes;
        return report;
    }
};

class GTileStore {
  public:
    GTileStore() = default;
    virtual ~GTileStore() = default;
    GTileStore(const GTileStore&) = delete;
    GTileStore& operator=(const GTileStore&) = delete;

    // Before the level is cut and drawn.
    virtual void beginLevel(int zoom) = 0;
    // This process's tiles of the level, in map order, before the first is put.
    virtual void prepare(const std::vector<GTileId>& tiles) { (void)tiles; }
    // Whether each column's files have a directory of their own: puts into one directory
    // queue on its lock, so that several workers are best given tiles of several columns.
    virtual bool columnsHaveDirectories() const { return false; }
    // Whether wants() looks at the digest of a tile's draw list (the renderer computes it
    // only then).
    virtual bool comparesDigests() const { return false; }
    // Whether the tile's image must be encoded: false when the store holds the image of
    // this digest already (it is then put as GEncodedTile::Image::kept). Safe to call from
    // several threads.
    virtual bool wants(const GTileId& tile, const GDigest& digest) {
        (void)tile;
        (void)digest;
        return true;
    }
    // One tile's files. Safe to call from several threads; throws std::runtime_error.
    virtual void put(const GTileId& tile, GEncodedTile&& encoded) = 0;
    // After the level's last tile: what it did (the caller adds the time).
    virtual GLevelReport endLevel() = 0;
    // What the level has done so far, for the report of a level that failed.
    virtual GLevelReport progress() const = 0;
    // After the last level: the store puts the run in place (an archive is renamed over its
    // path; a tree's tiles.json is written when asked for). Throws std::runtime_error.
    virtual void commit(const GTileSet& tileSet) = 0;
};
