// What the tile server answers, apart from the sockets: the routes (tiles under the batch
// trees' relative names, the TileJSON documents, /snapshot, /changes, /healthz,
// /metrics), their headers, the snapshot being served and the ones before it (for what
// changed), and the counters. The HTTP side (serving/http_daemon.h) hands each request in
// and sends back what comes out.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "serving/served_snapshot.h"
#include "serving/tile_cache.h"
#include "serving/tile_maker.h"

struct GServerSettings {
    GServeSettings snapshot;
    std::string attribution;
    std::string publicUrl;    // base of the documents' URLs; empty: from the request's Host
    std::string fallbackHost = "localhost";  // when the request names no usable Host
    int interval = 60;        // seconds between snapshots of the feed
    std::size_t cacheBytes = 256u << 20;
    int renderers = 1;        // tiles drawn at once
    std::size_t keptSnapshots = 16;  // for /changes
    // Every tile drawn before its snapshot serves (those the cache holds already are not).
    bool prerender = false;
};

struct GHttpRequest {
    std::string method;
    std::string path;   // as sent, without the query
    std::string query;  // after '?', or empty
    std::function<const char*(const char*)> header;  // nullptr when absent
    bool mayDraw = true;  // false: a tile the cache lacks is answered deferred, undrawn
};

struct GHttpResponse {
    static constexpr int deferred = 0;  // the status of a request that must draw: ask again
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;                 // unless tile is given
    std::shared_ptr<const GMadeTile> tile;  // keeps the body below alive
    const std::string* tileBody = nullptr;

    const std::string& content() const { return tileBody != nullptr ? *tileBody : body; }
};

class GTileServer {
  public:
    explicit GTileServer(const GServerSettings& settings);

    GHttpResponse answer(const GHttpRequest& request);

    // A snapshot read and cut, now the one served (with prerender, once all its tiles are
    // drawn); or a load that failed, kept for
    // /snapshot and /metrics while the previous snapshot goes on serving.
    void publish(std::shared_ptr<const GServedSnapshot> snapshot);
    void loadFailed(const std::string& message);
    std::shared_ptr<const GServedSnapshot> current() const;
    // The feed delivered the served snapshot again (the same bytes): it is followed. With
    // publish, this sets the snapshot's age of /healthz.
    void followed();

    // Counted by the HTTP side once a response went out.
    void count(const std::string& kind, int status, double seconds);

    // The kind of a request path for the counters ("png", "js", "mvt", "tilejson", ...).
    static std::string kindOf(const std::string& path);

    // Draws every tile of the snapshot that the cache lacks, with every thread, into the cache.
    void prerender(const GServedSnapshot& snapshot);

  private:
    GHttpResponse tile(const GHttpRequest& request, const std::shared_ptr<const GServedSnapshot>& snapshot);
    GHttpResponse document(const GHttpRequest& request, int scale, bool vector,
                           const std::shared_ptr<const GServedSnapshot>& snapshot);
    GHttpResponse snapshotState(const std::shared_ptr<const GServedSnapshot>& snapshot);
    GHttpResponse changes(const GHttpRequest& request, const std::shared_ptr<const GServedSnapshot>& snapshot);
    GHttpResponse metrics(const std::shared_ptr<const GServedSnapshot>& snapshot);
    // Seconds a response may be cached: until the next snapshot is expected, less a jitter.
    int maxAge(const GServedSnapshot& snapshot) const;
    void cacheHeaders(GHttpResponse& response, const GServedSnapshot& snapshot) const;
    std::string baseUrl(const GHttpRequest& request) const;
    std::string tileName(int zoom, int x, int y, int scale, const char* extension) const;

    GServerSettings settings;
    GTileMaker maker;
    GTileCache cache;

    mutable std::mutex lock;  // guards what follows
    std::shared_ptr<const GServedSnapshot> served;
    std::deque<std::shared_ptr<const GSnapshotDigests>> history;  // newest last
    std::string lastError;
    double lastErrorAt = 0;
    std::atomic<double> followedAt{0};  // the feed last gave the served snapshot

    // Counters.
    std::atomic<std::uint64_t> cacheHits{0}, cacheMisses{0}, loadFailures{0}, loads{0};
    static constexpr int kindCount = 10;
    static constexpr int statusCount = 10;
    static constexpr int bucketCount = 12;
    std::atomic<std::uint64_t> requests[kindCount][statusCount] = {};
    std::atomic<std::uint64_t> latency[bucketCount + 1] = {};  // the last: +Inf
    std::atomic<std::uint64_t> latencyMicros{0};
};
