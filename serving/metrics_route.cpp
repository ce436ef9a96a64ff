// /metrics: the counters, the cache and the snapshot served, in Prometheus' text format.
#include <cmath>

#include "serving/routes.h"
#include "storing/tilejson.h"

// Starts from the request counters' own text and appends one metric after another, so the order of
// the calls is the order of the output. snapshot may be nullptr, as the route is registered
// without needing one; its metrics are then left out rather than given as 0.
GHttpResponse answerMetrics(GServerState& state, const GRequest&, const GServedSnapshot* snapshot) {
    std::string text = state.metrics.requestsText();
    // Serves counters as well as gauges: type goes into the TYPE line as given. help is not
    // escaped, so it must hold no line break or backslash.
    auto gauge = [&](const char* name, const char* help, const char* type, const std::string& value) {
        text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" +
                name + " " + value + "\n";
    };
    const GServerMetrics& metrics = state.metrics;
    gauge("jamtiles_cache_hits_total", "Tiles answered from the cache.", "counter",
          std::to_string(metrics.cacheHits()));
    gauge("jamtiles_cache_misses_total", "Tiles drawn and encoded for a request.", "counter",
          std::to_string(metrics.cacheMisses()));
    gauge("jamtiles_cache_bytes", "Bytes held by the tile cache.", "gauge", std::to_string(state.cache.bytes()));
    gauge("jamtiles_cache_entries", "Tiles held by the tile cache.", "gauge",
          std::to_string(state.cache.entries()));
    gauge("jamtiles_snapshot_loads_total", "Snapshots read, cut and served.", "counter",
          std::to_string(metrics.loads.load()));
    gauge("jamtiles_snapshot_load_failures_total", "Snapshots that failed to load.", "counter",
          std::to_string(metrics.loadFailures.load()));
    // The age is rounded to milliseconds: 12.34567 gives 12346 / 1000, written from 12.346.
    if (snapshot != nullptr) {
        gauge("jamtiles_snapshot_age_seconds", "Seconds since the served snapshot was loaded.",
              "gauge", numberText(std::round((wallSeconds() - snapshot->loadedAt) * 1000) / 1000));
        gauge("jamtiles_snapshot_load_seconds", "Seconds the served snapshot took to read and cut.",
              "gauge", numberText(snapshot->loadSeconds));
        gauge("jamtiles_snapshot_jams", "Jams of the served snapshot.", "gauge",
              std::to_string(snapshot->jams));
    }
    if (state.archive) {
        gauge("jamtiles_history_snapshots", "Snapshots kept in the history.", "gauge",
              std::to_string(state.archive->list().size()));
        gauge("jamtiles_history_bytes", "Bytes the history keeps in memory.", "gauge",
              std::to_string(state.archive->storedBytes()));
    }
    // lastFailure wants a place for the time; only its text is used here, empty meaning no
    // failure.
    double errorAt = 0;
    const std::string failure = state.lastFailure(errorAt);
    gauge("jamtiles_snapshot_load_error", "1 when the last load failed.", "gauge",
          failure.empty() ? "0" : "1");
    // Recognised by the wording of the error that GServedSnapshot::loadFrom throws; rewording that
    // message there would turn this to 0.
    gauge("jamtiles_snapshot_load_memory_refused",
          "1 when the last load failed for needing more memory than the bound allows.", "gauge",
          failure.find("needs more memory than") == std::string::npos ? "0" : "1");
    // The setting is in MiB, and the shift makes bytes of it: 512 becomes 536870912.
    const GLimits& limits = state.settings.snapshot.plan.limits;
    gauge("jamtiles_memory_bound_bytes", "The memory bound (--max-memory); 0: none.", "gauge",
          std::to_string(limits.memoryMiB << 20));
    if (snapshot != nullptr) {
        gauge("jamtiles_snapshot_held_bytes", "About the memory the served snapshot holds.",
              "gauge", std::to_string(snapshot->heldBytes));
    }
    GHttpResponse response = textResponse(200, "text/plain; version=0.0.4; charset=utf-8", text);
    // Each answer is a reading of the moment, so no cache may keep it.
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}
