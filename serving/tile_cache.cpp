/*
 * Looks tiles up by position and digests, makes the missing ones outside the lock and evicts by
 * bytes. A list holds the entries in eviction order, an index points into it, and a table of
 * flights lists the tiles being made; one lock guards all three and the byte count. A request goes
 * from the lookup to a flight, then to the insertion, and last to the waiting callers. The private
 * helpers expect the lock to be held already.
 */
#include "serving/tile_cache.h"

#include <exception>
#include <iterator>
#include <utility>

GTileCache::Made GTileCache::cached(const GTileKey& key, std::uint64_t imageDigest,
                                    std::uint64_t dataDigest) const {
    // An entry with other digests counts as a miss but stays in place until an insertion at its
    // key replaces it or it is evicted.
    const auto found = index.find(key);
    if (found == index.end()) return nullptr;
    const Entry& entry = *found->second;
    if (entry.tile->imageDigest != imageDigest || entry.tile->dataDigest != dataDigest) return nullptr;
    // Written only when it changes: a tile asked for by every thread stays in their caches.
    if (!entry.used.load(std::memory_order_relaxed)) entry.used.store(true, std::memory_order_relaxed);
    return entry.tile;
}

GTileCache::Made GTileCache::get(const GTileKey& key, std::uint64_t imageDigest,
                                 std::uint64_t dataDigest,
                                 const Make& make, bool& hit, bool waitForOthers) {
    {
        std::lock_guard<platform::GSpinningMutex> guard(lock);
        if (Made tile = cached(key, imageDigest, dataDigest)) {
            hit = true;
            return tile;
        }
    }
    hit = false;
    if (!make) return nullptr;
    std::promise<Made> promise;
    {
        // The second lookup, the search for a flight and the registration share one hold of the
        // lock; otherwise two callers could both find nothing and both make the tile.
        std::unique_lock<platform::GSpinningMutex> guard(lock);
        // Made meanwhile by another thread.
        if (Made tile = cached(key, imageDigest, dataDigest)) {
            hit = true;
            return tile;
        }
        // One key can have several flights at once, for different digests, so the digests are
        // compared too.
        const auto range = flights.equal_range(key);
        for (auto flight = range.first; flight != range.second; ++flight) {
            if (flight->second.imageDigest == imageDigest &&
                flight->second.dataDigest == dataDigest) {
                if (!waitForOthers) return nullptr;
                // Copied before unlocking, since the maker may erase the flight at any time after.
                // get() then waits without the lock and rethrows the maker's exception; hit stays
                // false.
                std::shared_future<Made> result = flight->second.result;
                guard.unlock();
                return result.get();
            }
        }
        flights.emplace(key, Flight{imageDigest, dataDigest, promise.get_future().share()});
    }
    auto land = [&] {
        std::lock_guard<platform::GSpinningMutex> guard(lock);
        const auto range = flights.equal_range(key);
        for (auto flight = range.first; flight != range.second; ++flight) {
            if (flight->second.imageDigest == imageDigest &&
                flight->second.dataDigest == dataDigest) {
                flights.erase(flight);
                break;
            }
        }
    };
    Made tile;
    try {
        GMadeTile made = make();
        made.imageDigest = imageDigest;
        made.dataDigest = dataDigest;
        tile = std::make_shared<const GMadeTile>(std::move(made));
    } catch (...) {
        // The flight goes first, so that a caller arriving later tries again instead of joining
        // the failed one.
        land();
        promise.set_exception(std::current_exception());
        throw;
    }
    {
        std::lock_guard<platform::GSpinningMutex> guard(lock);
        // Inserted before the flight is removed: in between, a caller finds the cached tile. In
        // the other order it could find neither and make the tile again.
        insert(key, tile);
    }
    land();
    // Waiters get the tile from the promise, even one too large to be cached.
    promise.set_value(tile);
    return tile;
}

void GTileCache::insert(const GTileKey& key, const Made& tile) {
    const auto cached = index.find(key);
    // A key has one entry at most, so the old one goes first, whatever its digests. When the new
    // tile exceeds the whole budget, the key is left without an entry.
    if (cached != index.end()) {
        heldBytes -= cached->second->tile->bytes();
        order.erase(cached->second);
        index.erase(cached);
    }
    const std::size_t size = tile->bytes();
    if (size > maximumBytes) return;
    order.emplace_front(key, tile);
    index[key] = order.begin();
    heldBytes += size;
    // Example with a budget of 100: D (40) joins C, B and A (30 each), A at the back and marked. A
    // loses its mark and moves behind D; B, unmarked, is dropped, which leaves 100. Marks are set
    // only under the lock, so the loop ends.
    while (heldBytes > maximumBytes && !order.empty()) {
        Entry& last = order.back();
        if (last.used.load(std::memory_order_relaxed) && &last != &order.front()) {
            // Used since it was placed: placed again, behind the tile just put, so that once
            // every entry had its pass the oldest goes, not the newest.
            last.used.store(false, std::memory_order_relaxed);
            // Splicing relinks the node without copying it, so the iterator in the index stays
            // valid.
            order.splice(std::next(order.begin()), order, std::prev(order.end()));
            continue;
        }
        heldBytes -= last.tile->bytes();
        // Erased before pop_back, because last refers into the node that it destroys.
        index.erase(last.key);
        order.pop_back();
    }
}

void GTileCache::put(const GTileKey& key, GMadeTile&& made) {
    // Allocated before the lock is taken. The digests are those already set in made, unlike in
    // get, which sets them itself.
    Made tile = std::make_shared<const GMadeTile>(std::move(made));
    std::lock_guard<platform::GSpinningMutex> guard(lock);
    insert(key, tile);
}

bool GTileCache::holds(const GTileKey& key, std::uint64_t imageDigest,
                       std::uint64_t dataDigest) const {
    std::lock_guard<platform::GSpinningMutex> guard(lock);
    // Looks directly in the index, so that asking does not mark the entry as used.
    const auto cached = index.find(key);
    return cached != index.end() && cached->second->tile->imageDigest == imageDigest &&
           cached->second->tile->dataDigest == dataDigest;
}

GTileCache::Made GTileCache::find(const GTileKey& key, std::uint64_t imageDigest,
                                  std::uint64_t dataDigest) {
    std::lock_guard<platform::GSpinningMutex> guard(lock);
    return cached(key, imageDigest, dataDigest);
}

std::size_t GTileCache::bytes() const {
    std::lock_guard<platform::GSpinningMutex> guard(lock);
    return heldBytes;
}

std::size_t GTileCache::entries() const {
    std::lock_guard<platform::GSpinningMutex> guard(lock);
    return order.size();
}
