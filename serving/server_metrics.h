// The tile server's counters: requests by route label and status, their latency, the
// cache's hits and misses, the loads and their failures. Counted from every thread;
// written out by the /metrics route (serving/metrics_route.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class GServerMetrics {
  public:
    GServerMetrics();

    // A response went out: its route's label (serving/routes.h), status and seconds.
    void count(const std::string& label, int status, double seconds);
    // A tile answered from the cache (hit) or made for the request.
    void countCache(bool hit);
    std::uint64_t cacheHits() const;
    std::uint64_t cacheMisses() const;

    // The Prometheus text of the request counters and the latency histogram.
    std::string requestsText() const;

    std::atomic<std::uint64_t> loadFailures{0}, loads{0};

  private:
    static constexpr int labelCount = 32;
    static constexpr int statusCount = 10;
    static constexpr int bucketCount = 12;
    static constexpr int shardCount = 16;
    // Each thread counts into a shard of its own (threads take them in turn), so that
    // threads answering at once do not pass the counters' cache lines to and fro; the
    // texts sum them.
    struct alignas(64) GShard {
        std::atomic<std::uint64_t> requests[labelCount][statusCount] = {};
        std::atomic<std::uint64_t> latency[bucketCount + 1] = {};  // the last: +Inf
        std::atomic<std::uint64_t> latencyMicros{0};
        std::atomic<std::uint64_t> hits{0}, misses{0};
    };
    GShard& shard();
    // The sum over the shards of the counter that counter(shard) names.
    template <class Counter>
    std::uint64_t summed(Counter counter) const {
        std::uint64_t sum = 0;
        for (int k = 0; k < shardCount; ++k) sum += counter(shards[k]).load(std::memory_order_relaxed);
        return sum;
    }
    std::unique_ptr<GShard[]> shards;
};
