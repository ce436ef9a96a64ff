#include "serving/tile_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

GMadeTile madeOf(const std::string& image) {
    GMadeTile made;
    made.empty = false;
    made.image = image;
    return made;
}

TEST(TileCache, ConcurrentRequestsForOneTileMakeItOnce) {
    GTileCache cache(1 << 20);
    std::atomic<int> made{0};
    std::vector<std::thread> threads;
    std::vector<std::string> seen(16);
    for (int k = 0; k < 16; ++k) {
        threads.emplace_back([&, k] {
            bool hit = false;
            seen[static_cast<std::size_t>(k)] =
                cache.get(GTileKey{GTileKinds::image("png", 1), 12, 1, 2}, 7, 8,
                          [&] {
                              ++made;
                              std::this_thread::sleep_for(std::chrono::milliseconds(50));
                              return madeOf("tile");
                          },
                          hit)
                    ->image;
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(made.load(), 1);
    for (const std::string& image : seen) EXPECT_EQ(image, "tile");
}

// A caller that may not wait (a polling thread) is not held up by another's make: it gets
// nothing and makes nothing, and once the tile is made it gets the cached one.
TEST(TileCache, ACallerThatMayNotWaitGetsNothingWhileAnotherMakesTheTile) {
    GTileCache cache(1 << 20);
    const GTileKey key{GTileKinds::image("png", 1), 12, 5, 6};
    std::atomic<bool> making{false};
    std::atomic<bool> finish{false};
    std::thread maker([&] {
        bool hit = false;
        cache.get(key, 7, 8,
                  [&] {
                      making = true;
                      while (!finish) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                      return madeOf("tile");
                  },
                  hit);
    });
    while (!making) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool hit = true;
    bool madeHere = false;
    const GTileCache::Made meanwhile = cache.get(
        key, 7, 8, [&] { madeHere = true; return madeOf("again"); }, hit, false);
    EXPECT_EQ(meanwhile, nullptr);
    EXPECT_FALSE(hit);
    EXPECT_FALSE(madeHere);
    // Other digests are another tile: that one is made at once.
    EXPECT_EQ(cache.get(key, 7, 9, [] { return madeOf("other"); }, hit, false)->image, "other");
    finish = true;
    maker.join();
    const GTileCache::Made after = cache.get(
        key, 7, 8, [&] { madeHere = true; return madeOf("again"); }, hit, false);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->image, "tile");
    EXPECT_FALSE(madeHere);
}

TEST(TileCache, ANewDigestReplacesTheEntryAndTheOldOneStaysAHitUntilThen) {
    GTileCache cache(1 << 20);
    bool hit = true;
    const GTileKey key{GTileKinds::image("mvt", 1), 9, 3, 4};
    cache.get(key, 1, 1, [] { return madeOf("a"); }, hit);
    EXPECT_FALSE(hit);
    EXPECT_EQ(cache.get(key, 1, 1, [] { return madeOf("never"); }, hit)->image, "a");
    EXPECT_TRUE(hit);
    // Only the records changed: the data digest differs, the tile is made again.
    EXPECT_EQ(cache.get(key, 1, 2, [] { return madeOf("b"); }, hit)->image, "b");
    EXPECT_FALSE(hit);
    EXPECT_EQ(cache.entries(), 1u);
}

TEST(TileCache, EvictsTheLeastRecentlyUsedWithinTheBudget) {
    const std::size_t one = madeOf(std::string(1000, 'x')).bytes();
    GTileCache cache(3 * one);
    bool hit = false;
    auto get = [&](int x) {
        return cache.get(GTileKey{GTileKinds::image("png", 1), 10, x, 0}, 1, 1,
                         [] { return madeOf(std::string(1000, 'x')); }, hit);
    };
    get(1);
    get(2);
    get(3);
    get(1);  // 2 is now the least recently used
    get(4);
    EXPECT_LE(cache.bytes(), 3 * one);
    get(1);
    EXPECT_TRUE(hit);
    get(2);
    EXPECT_FALSE(hit);
}

// Once every entry was used, the eviction that a new tile causes takes the oldest, never
// the tile just put; an entry used once more outlives one that was not.
TEST(TileCache, AfterEveryEntryWasUsedTheOldestGoesNotTheNewest) {
    const std::size_t one = madeOf(std::string(1000, 'x')).bytes();
    GTileCache cache(3 * one);
    bool hit = false;
    auto get = [&](int x) {
        cache.get(GTileKey{GTileKinds::image("png", 1), 10, x, 0}, 1, 1,
                  [] { return madeOf(std::string(1000, 'x')); }, hit);
        return hit;
    };
    get(1);
    get(2);
    get(3);
    get(4);  // every one of 2, 3, 4 used since placed below
    get(2);
    get(3);
    get(4);
    get(5);  // past the budget: 2, 3 and 4 each have one more pass, then 2 goes
    EXPECT_TRUE(get(5));
    EXPECT_TRUE(get(4));
    EXPECT_TRUE(get(3));
    EXPECT_FALSE(get(2));
}

TEST(TileCache, AFailedMakeReachesEveryWaiterAndIsNotCached) {
    GTileCache cache(1 << 20);
    bool hit = false;
    const GTileKey key{GTileKinds::image("png", 2), 17, 5, 5};
    EXPECT_THROW(cache.get(key, 1, 1, []() -> GMadeTile { throw std::runtime_error("x"); }, hit),
                 std::runtime_error);
    EXPECT_EQ(cache.entries(), 0u);
    EXPECT_EQ(cache.get(key, 1, 1, [] { return madeOf("ok"); }, hit)->image, "ok");
}

}  // namespace
