// What the tile server's handlers answer from: its settings, the tile maker and cache, the
// snapshot served and the digests of the ones before it, the last load's failure and the
// counters; and the headers and bodies that several handlers share. Owned by GTileServer
// (serving/tile_server.h); each route reads it (serving/routes.h).
#pragma once

#include <cstdint>
#include <deque>
#include <atomic>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "serving/event_stream.h"
#include "serving/http_request.h"
#include "serving/server_metrics.h"
#include "serving/served_snapshot.h"
#include "serving/snapshot_history.h"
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
    // Requested tiles drawn in helper processes (else in the request threads).
    bool drawingProcesses = true;
    std::size_t keptSnapshots = 16;  // for /changes
    // Every tile drawn before its snapshot serves (those the cache holds already are not).
    bool prerender = false;
    // --history: seconds of snapshots kept behind the newest (0: none but the current),
    // in the database file when one is given.
    std::int64_t historySeconds = 0;
    std::string historyDb;
    std::size_t pastCuts = 2;        // past snapshots kept cut, least recently used out
    std::size_t eventStreams = 256;  // open /events streams at most
    double heartbeatSeconds = 15;
};

// Past snapshots cut on request, the most recently used few kept; one cut for concurrent
// requests of one snapshot.
class GPastCuts {
  public:
    using Snapshot = std::shared_ptr<const GServedSnapshot>;
    explicit GPastCuts(std::size_t capacity) : capacity(capacity) {}
    Snapshot get(const std::string& id, const std::function<Snapshot()>& cut);
    // The cut snapshot when it is done, else nullptr; never cuts.
    Snapshot ready(const std::string& id);

  private:
    const std::size_t capacity;
    std::mutex lock;  // guards what follows
    std::list<std::pair<std::string, std::shared_future<Snapshot>>> order;  // most recent first
};

struct GServerState {
    explicit GServerState(const GServerSettings& settings);

    std::shared_ptr<const GServedSnapshot> current() const;
    // The digests of a snapshot served before (or now), nullptr when not kept.
    std::shared_ptr<const GSnapshotDigests> kept(const std::string& id) const;
    // A snapshot served now or kept in the history (cut when first asked for), nullptr when
    // it is not kept. With mayCut false a snapshot not cut yet is not cut: nullptr, and
    // wouldCut says so.
    std::shared_ptr<const GServedSnapshot> snapshotOf(const std::string& id, bool mayCut = true,
                                                      bool* wouldCut = nullptr);
    // The digests of a snapshot served lately or kept in the history, nullptr when not kept.
    std::shared_ptr<const GSnapshotDigests> digestsOf(const std::string& id);
    // The last load's failure and its time; empty when the last load succeeded.
    std::string lastFailure(double& at) const;

    const GServerSettings settings;
    GTileMaker maker;
    GTileCache cache;
    GServerMetrics metrics;
    std::unique_ptr<GSnapshotHistory> archive;  // with --history
    GPastCuts pastCuts;
    GEventHub events;

    mutable std::mutex lock;  // guards what follows
    // Set under servedLock too, which every request takes to read it (shared, so that
    // requests never wait for each other).
    std::shared_ptr<const GServedSnapshot> served;
    mutable std::shared_mutex servedLock;
    std::deque<std::shared_ptr<const GSnapshotDigests>> history;  // newest last
    std::string lastError;
    double lastErrorAt = 0;
    // Without a history, the events of the last few snapshots served (id, the event's text
    // as sent, compressed), oldest first; the history keeps its own.
    std::deque<std::pair<std::string, std::string>> sentEvents;
    std::string lastSent;  // the id of the last event sent
    std::atomic<double> followedAt{0};  // the feed last gave the served snapshot
};

// The immutable headers of an answer under a snapshot's prefix, else cacheHeaders'.
void snapshotHeaders(GHttpResponse& response, const GServerState& state, const GServedSnapshot& snapshot,
                     const GRequest& request);
// A JSON body {"error": message}.
GHttpResponse jsonError(int status, const std::string& message);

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
