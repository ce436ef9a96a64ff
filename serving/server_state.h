// What the tile server's handlers answer from: its settings, the tile maker and cache, the
// snapshot served and the digests of the ones before it, the last load's failure and the
// counters; and the headers and bodies that several handlers share. Owned by GTileServer
// (serving/tile_server.h); each route reads it (serving/routes.h).
#pragma once

#include <cstdint>
#include <deque>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "serving/http_request.h"
#include "serving/server_metrics.h"
#include "serving/served_snapshot.h"
#include "serving/tile_cache.h"
#include "serving/tile_maker.h"

struct GServerSettings {
    // Its plan's public URL is the base of the documents' URLs (empty: from the request's
    // Host).
    GServeSettings snapshot;
    std::string fallbackHost = "localhost";  // when the request names no usable Host
    int interval = 60;        // seconds between snapshots of the feed
    std::size_t cacheBytes = 256u << 20;
    int renderers = 1;        // tiles drawn at once
    std::size_t keptSnapshots = 16;  // for /changes
    // Every tile drawn before its snapshot serves (those the cache holds already are not).
    bool prerender = false;
};

struct GServerState {
    explicit GServerState(const GServerSettings& settings);

    std::shared_ptr<const GServedSnapshot> current() const;
    // The digests of a snapshot served before (or now), nullptr when not kept.
    std::shared_ptr<const GSnapshotDigests> kept(const std::string& id) const;
    // The last load's failure and its time; empty when the last load succeeded.
    std::string lastFailure(double& at) const;

    const GServerSettings settings;
    GTileMaker maker;
    GTileCache cache;
    GServerMetrics metrics;

    mutable std::mutex lock;  // guards what follows
    std::shared_ptr<const GServedSnapshot> served;
    std::deque<std::shared_ptr<const GSnapshotDigests>> history;  // newest last
    std::string lastError;
    double lastErrorAt = 0;
    std::atomic<double> followedAt{0};  // the feed last gave the served snapshot
};

// Seconds since the epoch, now.
double wallSeconds();
// A time as HTTP dates are written ("Sun, 03 Jan 2027 13:48:32 GMT").
std::string httpDate(double when);
// Seconds since the epoch as ISO 8601 UTC.
std::string isoTime(double when);
std::string hex64(std::uint64_t value);

void addCors(GHttpResponse& response);
GHttpResponse textResponse(int status, const std::string& type, std::string body);
GHttpResponse notFound();
// 503 before a first snapshot is served.
GHttpResponse unavailable();
// Public caching until the next snapshot is expected (less a jitter), and X-Snapshot.
void cacheHeaders(GHttpResponse& response, const GServerState& state, const GServedSnapshot& snapshot);
// The base of the documents' URLs: --public-url, or the request's Host when it is a plain
// host[:port].
std::string baseUrl(const GServerState& state, const GRequest& request);
// A tile's name under the tile base, as the trees name it ("15/4620_2841@2x.js").
std::string tileName(int grid, int zoom, int x, int y, const GTileKind& kind);
// The body sent: gzip of text when the request takes it (with its Content-Encoding);
// Vary tells caches that the answer depends on Accept-Encoding.
void compressibleBody(GHttpResponse& response, const GRequest& request, std::string text);
