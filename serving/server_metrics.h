// The tile server's counters: requests by route label and status, their latency, the
// cache's hits and misses, the loads and their failures. Counted from every thread;
// written out by the /metrics route (serving/metrics_route.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class GServerMetrics {
  public:
    // A response went out: its route's label (serving/routes.h), status and seconds.
    void count(const std::string& label, int status, double seconds);

    // The Prometheus text of the request counters and the latency histogram.
    std::string requestsText() const;

    std::atomic<std::uint64_t> cacheHits{0}, cacheMisses{0}, loadFailures{0}, loads{0};

  private:
    static constexpr int labelCount = 32;
    static constexpr int statusCount = 10;
    static constexpr int bucketCount = 12;
    std::atomic<std::uint64_t> requests[labelCount][statusCount] = {};
    std::atomic<std::uint64_t> latency[bucketCount + 1] = {};  // the last: +Inf
    std::atomic<std::uint64_t> latencyMicros{0};
};
