/*
 * Counts answered requests and cache outcomes from many threads, then sums them into Prometheus
 * text. Counting turns a label, a status and a duration into array indexes and adds to the calling
 * thread's shard; the text walks the same indexes and adds up the shards. Label positions come
 * from routeLabels() on both sides, so its order must not change while the server runs. Atomics
 * are relaxed: a total may miss requests still being counted.
 */
#include "serving/server_metrics.h"

#include <vector>

#include "serving/routes.h"
#include "storing/tilejson.h"

namespace {

// The statuses counted on their own; the rest as "other" (0).
const int statuses[] = {200, 204, 304, 400, 404, 405, 500, 503, 0, 0};
// Upper bounds in seconds, which must stay ascending because count() stops at the first one not
// exceeded, and must number bucketCount.
const double buckets[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                          0.05,   0.1,   0.25,   0.5,   1,    2.5};

}  // namespace

GServerMetrics::GServerMetrics() : shards(new GShard[shardCount]) {}

// The number is drawn once per thread and wraps, so a 17th thread shares shard 0 with the first;
// that is why the counters are still atomic.
GServerMetrics::GShard& GServerMetrics::shard() {
    static std::atomic<unsigned> threads{0};
    thread_local const unsigned mine = threads.fetch_add(1, std::memory_order_relaxed) % shardCount;
    return shards[mine];
}

void GServerMetrics::countCache(bool hit) {
    GShard& counters = shard();
    (hit ? counters.hits : counters.misses).fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t GServerMetrics::cacheHits() const {
    return summed([](const GShard& shard) -> const auto& { return shard.hits; });
}

std::uint64_t GServerMetrics::cacheMisses() const {
    return summed([](const GShard& shard) -> const auto& { return shard.misses; });
}

void GServerMetrics::count(const std::string& label, int status, double seconds) {
    const std::vector<std::string>& labels = routeLabels();
    int k = 0;
    // This last label is never compared: an unknown label runs through the loop and ends on it.
    const int last = static_cast<int>(labels.size()) - 1;  // "other"
    while (k < last && k < labelCount - 1 && label != labels[static_cast<std::size_t>(k)]) ++k;
    // 404 stops at index 4; an unlisted status such as 302 stops at 8, the "other" slot.
    int s = 0;
    while (s < statusCount - 2 && statuses[s] != status) ++s;
    GShard& counters = shard();
    counters.requests[k][s].fetch_add(1, std::memory_order_relaxed);
    // A bound includes its own value: 0.003 s passes 0.0025 and lands under 0.005, while anything
    // above 2.5 s ends at index 12, +Inf.
    int b = 0;
    while (b < bucketCount && seconds > buckets[b]) ++b;
    counters.latency[b].fetch_add(1, std::memory_order_relaxed);
    counters.latencyMicros.fetch_add(static_cast<std::uint64_t>(seconds * 1e6), std::memory_order_relaxed);
}

std::string GServerMetrics::requestsText() const {
    const std::vector<std::string>& labels = routeLabels();
    std::string text;
    text += "# HELP jamtiles_requests_total HTTP requests answered, by kind and status.\n";
    text += "# TYPE jamtiles_requests_total counter\n";
    for (std::size_t k = 0; k < labels.size() && k < labelCount; ++k) {
        for (int s = 0; s < statusCount - 1; ++s) {
            const std::uint64_t value =
                summed([&](const GShard& shard) -> const auto& { return shard.requests[k][s]; });
            if (value == 0) continue;
            const std::string status = statuses[s] == 0 ? "other" : std::to_string(statuses[s]);
            text += "jamtiles_requests_total{kind=\"" + labels[k] + "\",status=\"" + status +
                    "\"} " + std::to_string(value) + "\n";
        }
    }
    text += "# HELP jamtiles_request_seconds Time from a request's arrival to its response.\n";
    text += "# TYPE jamtiles_request_seconds histogram\n";
    // Shards hold each bucket's own count, but the format wants running totals: counts of 2, 3 and
    // 0 are written as 2, 5 and 5.
    std::uint64_t cumulative = 0;
    for (int b = 0; b <= bucketCount; ++b) {
        cumulative += summed([&](const GShard& shard) -> const auto& { return shard.latency[b]; });
        text += "jamtiles_request_seconds_bucket{le=\"" +
                (b == bucketCount ? std::string("+Inf") : numberText(buckets[b])) + "\"} " +
                std::to_string(cumulative) + "\n";
    }
    const std::uint64_t micros =
        summed([](const GShard& shard) -> const auto& { return shard.latencyMicros; });
    text += "jamtiles_request_seconds_sum " + numberText(micros / 1e6) + "\n";
    // Reusing the running total keeps the count equal to the +Inf bucket even if requests arrive
    // while the text is built.
    text += "jamtiles_request_seconds_count " + std::to_string(cumulative) + "\n";
    return text;
}
