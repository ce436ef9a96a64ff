// Which of N processes renders a tile (--shard K/N): a fixed hash of (zoom, x, y), so that
// every level spreads evenly and a tile's shard is known from its name alone (an update run
// knows which removed tiles are its own). Used by the renderer.
#pragma once

#include <cstdint>

struct GShard {
    int index = 0;  // K
    int count = 1;  // N; 1: every tile

    // The shard of tile (zoom, x, y): x and y as the tree names them (the default grid's
    // column and row may be negative), each taken modulo 2^24, then
    //   key = zoom * 2^48 + x * 2^24 + y, and splitmix64's finaliser of key, modulo N.
    static int of(int zoom, int x, int y, int count) {
        std::uint64_t h = (static_cast<std::uint64_t>(zoom) << 48) |
                          ((static_cast<std::uint64_t>(static_cast<std::uint32_t>(x)) & 0xFFFFFF)
                           << 24) |
                          (static_cast<std::uint64_t>(static_cast<std::uint32_t>(y)) & 0xFFFFFF);
        h ^= h >> 30;
        h *= 0xbf58476d1ce4e5b9u;
        h ^= h >> 27;
        h *= 0x94d049bb133111ebu;
        h ^= h >> 31;
        return static_cast<int>(h % static_cast<std::uint64_t>(count));
    }
    bool owns(int zoom, int x, int y) const { return count == 1 || of(zoom, x, y, count) == index; }
};
