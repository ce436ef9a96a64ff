#include "serving/tile_cache.h"

#include <exception>
#include <utility>

GTileCache::Made GTileCache::get(const GTileKey& key, std::uint64_t imageDigest,
                                 std::uint64_t dataDigest,
                                 const Make& make, bool& hit) {
    std::promise<Made> promise;
    {
        std::unique_lock<std::mutex> guard(lock);
        const auto cached = index.find(key);
        if (cached != index.end()) {
            const Made& tile = cached->second->tile;
            if (tile->imageDigest == imageDigest && tile->dataDigest == dataDigest) {
                order.splice(order.begin(), order, cached->second);
                hit = true;
                return tile;
            }
        }
        hit = false;
        if (!make) return nullptr;
        const auto range = flights.equal_range(key);
        for (auto flight = range.first; flight != range.second; ++flight) {
            if (flight->second.imageDigest == imageDigest &&
                flight->second.dataDigest == dataDigest) {
                std::shared_future<Made> result = flight->second.result;
                guard.unlock();
                return result.get();
            }
        }
        flights.emplace(key, Flight{imageDigest, dataDigest, promise.get_future().share()});
    }
    auto land = [&] {
        std::lock_guard<std::mutex> guard(lock);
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
        land();
        promise.set_exception(std::current_exception());
        throw;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        insert(key, tile);
    }
    land();
    promise.set_value(tile);
    return tile;
}

void GTileCache::insert(const GTileKey& key, const Made& tile) {
    const auto cached = index.find(key);
    if (cached != index.end()) {
        heldBytes -= cached->second->tile->bytes();
        order.erase(cached->second);
        index.erase(cached);
    }
    const std::size_t size = tile->bytes();
    if (size > maximumBytes) return;
    order.push_front(Entry{key, tile});
    index[key] = order.begin();
    heldBytes += size;
    while (heldBytes > maximumBytes && !order.empty()) {
        heldBytes -= order.back().tile->bytes();
        index.erase(order.back().key);
        order.pop_back();
    }
}

void GTileCache::put(const GTileKey& key, GMadeTile&& made) {
    Made tile = std::make_shared<const GMadeTile>(std::move(made));
    std::lock_guard<std::mutex> guard(lock);
    insert(key, tile);
}

bool GTileCache::holds(const GTileKey& key, std::uint64_t imageDigest,
                       std::uint64_t dataDigest) const {
    std::lock_guard<std::mutex> guard(lock);
    const auto cached = index.find(key);
    return cached != index.end() && cached->second->tile->imageDigest == imageDigest &&
           cached->second->tile->dataDigest == dataDigest;
}

GTileCache::Made GTileCache::find(const GTileKey& key, std::uint64_t imageDigest,
                                  std::uint64_t dataDigest) {
    std::lock_guard<std::mutex> guard(lock);
    const auto cached = index.find(key);
    if (cached == index.end() || cached->second->tile->imageDigest != imageDigest ||
        cached->second->tile->dataDigest != dataDigest) {
        return nullptr;
    }
    order.splice(order.begin(), order, cached->second);
    return cached->second->tile;
}

std::size_t GTileCache::bytes() const {
    std::lock_guard<std::mutex> guard(lock);
    return heldBytes;
}

std::size_t GTileCache::entries() const {
    std::lock_guard<std::mutex> guard(lock);
    return order.size();
}
