// The server's tiles once made, within a byte budget, the least recently used first out in
// the manner of a clock: a hit only marks its entry (the lock is held for a lookup, and a
// tile asked for again writes nothing), and an eviction passes over the marked ones once,
// placing them again behind the newest. An entry is keyed by its
// position and remembers the digests it was made from, so that a tile that a new snapshot
// leaves unchanged stays cached across the swap. Concurrent requests
// for one tile make it once: the others wait for the first one's result.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "base/platform.h"
#include "serving/tile_maker.h"

// A made tile's position and kind: an image kind's drawing, or a records kind's records.
struct GTileKey {
    const GTileKind* image = tileKindTable;
    int zoom = 0;
    int x = 0;
    int y = 0;
    // 0: the tile of the snapshot served now; a past snapshot's tile is keyed by what it
    // was made from, so that it never displaces the current one's and past snapshots with
    // the same tile share it.
    std::uint64_t past = 0;

    bool operator==(const GTileKey& other) const {
        return image == other.image && zoom == other.zoom && x == other.x && y == other.y &&
               past == other.past;
    }
};

struct GTileKeyHash {
    std::size_t operator()(const GTileKey& key) const {
        std::uint64_t value = (static_cast<std::uint64_t>(GTileKinds::indexOf(*key.image)) << 59) ^
                              (static_cast<std::uint64_t>(key.zoom) << 56) ^
                              (static_cast<std::uint64_t>(static_cast<std::uint32_t>(key.x)) << 28) ^
                              static_cast<std::uint32_t>(key.y);
        value ^= key.past;
        value ^= value >> 33;
        value *= 0xff51afd7ed558ccdULL;
        value ^= value >> 33;
        return static_cast<std::size_t>(value);
    }
};

class GTileCache {
  public:
    using Made = std::shared_ptr<const GMadeTile>;
    using Make = std::function<GMadeTile()>;

    explicit GTileCache(std::size_t maximumBytes) : maximumBytes(maximumBytes) {}

    // The tile at key made from these digests: the cached one, or make()'s, made once for
    // every caller that asks meanwhile. hit says whether it was cached. make's exception
    // reaches every waiting caller; nothing is cached then. Without make: the cached tile
    // or nullptr, never waiting. Without waitForOthers: nullptr, when another caller is
    // making it.
    Made get(const GTileKey& key, std::uint64_t imageDigest, std::uint64_t dataDigest,
             const Make& make, bool& hit, bool waitForOthers = true);

    // Puts a tile made elsewhere (drawn ahead of its requests), or tells whether the cache
    // holds key made from these digests.
    void put(const GTileKey& key, GMadeTile&& made);
    bool holds(const GTileKey& key, std::uint64_t imageDigest, std::uint64_t dataDigest) const;
    // The tile at key made from these digests when the cache holds it (then used), or
    // nullptr; never makes one.
    Made find(const GTileKey& key, std::uint64_t imageDigest, std::uint64_t dataDigest);

    std::size_t bytes() const;
    std::size_t entries() const;

  private:
    struct Entry {
        GTileKey key;
        Made tile;
        // Used since it was placed: an eviction that comes to it places it again instead.
        mutable std::atomic<bool> used{false};

        Entry(const GTileKey& key, const Made& tile) : key(key), tile(tile) {}
    };
    using Order = std::list<Entry>;
    struct Flight {
        std::uint64_t imageDigest;
        std::uint64_t dataDigest;
        std::shared_future<Made> result;
    };

    void insert(const GTileKey& key, const Made& tile);
    // The cached tile at key made from these digests (marked used), or nullptr; under the
    // lock.
    Made cached(const GTileKey& key, std::uint64_t imageDigest, std::uint64_t dataDigest) const;

    const std::size_t maximumBytes;
    // Spinning waiters: a lookup holds it a moment, and a polling thread put to sleep on
    // it costs a wake-up. A reader-writer lock measured slower here: the drawing threads'
    // inserts waited on the polling threads' lookups (cold tiles 0.88x).
    mutable platform::GSpinningMutex lock;  // guards what follows
    Order order;              // most recently used first
    std::unordered_map<GTileKey, Order::iterator, GTileKeyHash> index;
    std::unordered_multimap<GTileKey, Flight, GTileKeyHash> flights;
    std::size_t heldBytes = 0;
};
