// A snapshot as the server holds it: read once from the file's bytes, every level cut and
// kept compact (serving/compact_level.h; at scale 2 the same tiles with their pixel
// coordinates doubled), and the digests of every tile's draw list and records, so that a
// request needs only to make its tile, draw and encode it, and what changed between two
// snapshots is known without drawing anything. Immutable once loaded: requests share it
// through a shared_ptr, and a new snapshot replaces it whole.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "input/jam_rules.h"
#include "plan/plan.h"
#include "serving/compact_level.h"
#include "zoom/tiles.h"

struct GServeSettings {
    // The prepared plan: the grid, the zoom range, the names, the style and sides, the
    // limits (its workers read, cut and take the digests).
    GPlan plan;
    // Levels cut at once, each on its own copy of the jams: more is faster and takes more
    // memory (country-sized: about 130 MiB a level).
    int concurrentCuts = 3;
    // What else the memory bound (the plan's limits) must hold while this snapshot loads:
    // the snapshot serving and the caches. The load's jams, document and levels take the rest.
    std::size_t reservedBytes = 0;
    // Set to abandon a load: checked after the read, between levels and while taking the
    // digests; the load then throws GLoadAbandoned.
    const std::atomic<bool>* abandoned = nullptr;
};

// A load abandoned through GServeSettings::abandoned.
class GLoadAbandoned : public std::runtime_error {
  public:
    GLoadAbandoned() : std::runtime_error("The load was abandoned.") {}
};

// What decides one tile position's files: 64 bits of the digest of the draw list (the
// image) and of the draw list with the records (the ".js" and the vector tile).
struct GTileDigests {
    int x = 0;
    int y = 0;
    std::uint64_t image = 0;
    std::uint64_t data = 0;
};

// The digests of a snapshot's tiles, per scale (1, 2) and level, in map order: kept for a
// while after the snapshot itself, to answer what changed since then.
struct GSnapshotDigests {
    std::string id;
    std::vector<std::vector<GTileDigests>> levels[2];  // [scale - 1][zoom - first]
    int first = 0;

    const GTileDigests* find(int scale, int zoom, int x, int y) const;
};

struct GServedLevel {
    GCompactLevel tiles;
    double lineWidth = 0;
    // Scale 2: the tiles are scale 1's doubled (tiles is empty).
    bool doubled = false;
};

class GServedSnapshot {
  public:
    // Reads and cuts the document (bytes, the file's contents). Throws std::exception with
    // the message the batch would give for the same failure (bad XML, a refused name, too
    // many tiles, no jam without allowEmpty).
    static std::shared_ptr<const GServedSnapshot> load(const std::string& bytes,
                                                       const std::string& path,
                                                       std::int64_t fileTime,
                                                       const GServeSettings& settings);
    // The same with the document handed over: its bytes are freed as soon as its jams are
    // read, before the levels are cut.
    static std::shared_ptr<const GServedSnapshot> load(std::string&& bytes, const std::string& path,
                                                       std::int64_t fileTime,
                                                       const GServeSettings& settings);


    // The tile at (x, y) made in scratch, as the cut made it (without its metres), or nullptr.
    const GTile* find(int scale, int zoom, int x, int y, GTile& scratch) const;
    // Every tile of a level, made.
    GTileMap levelTiles(int scale, int zoom) const;
    const GServedLevel* level(int scale, int zoom) const;
    std::size_t tileCount(int scale, int zoom) const;

    std::string id;
    std::int64_t fileTime = 0;   // seconds since the epoch
    double loadedAt = 0;         // seconds since the epoch
    double loadSeconds = 0;
    double readSeconds = 0, cutSeconds = 0;  // the parts of loadSeconds (cut: with the digests)
    long jams = 0;
    GBounds bounds;
    bool web = true;  // the grid of the tiles
    int first = 9;
    int last = 17;
    std::shared_ptr<const GSnapshotDigests> digests;
    // About the memory the snapshot holds (its levels' tiles and digests), counted against
    // the memory bound while the next one loads.
    std::size_t heldBytes = 0;

  private:
    // handedOver: the document's string, emptied once the jams are read, or nullptr.
    static std::shared_ptr<const GServedSnapshot> loadFrom(const std::string& bytes,
                                                           std::string* handedOver,
                                                           const std::string& path,
                                                           std::int64_t fileTime,
                                                           const GServeSettings& settings);

    std::vector<GServedLevel> levels[2];
    // The records the levels' pieces name.
    GJamTable records;
};
