/*
 * Finds the snapshot or digests a request names, and builds the headers and bodies the handlers
 * share. A lookup tries the served snapshot first, then the archive, whose snapshots are cut
 * through pastCuts so that concurrent requests share one cut. Three locks are involved: servedLock
 * for reading the served pointer, the state's lock for the digests and the last failure, and one
 * inside GPastCuts; none of them is held during a cut. Results are shared pointers, so a snapshot
 * outlives its replacement while a request uses it.
 */
#include "serving/server_state.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <chrono>
#include <random>

#include "base/platform.h"
#include "encoding/json_records.h"
#include "storing/change_feed.h"

GServerState::GServerState(const GServerSettings& settings_)
    : settings(settings_),
      maker(settings_.renderers, settings_.snapshot.plan.web(),
            settings_.snapshot.plan.drawing.hasStyle ? &settings_.snapshot.plan.drawing.style
                                                     : nullptr,
            settings_.drawingProcesses),
      cache(settings_.cacheBytes),
      pastCuts(settings_.pastCuts),
      events(settings_.eventStreams, settings_.heartbeatSeconds) {
    // Without a history archive stays null, and snapshotOf() then knows the served snapshot only.
    if (settings.historySeconds <= 0) return;
    archive = std::make_unique<GSnapshotHistory>(settings.historySeconds, settings.historyDb);
    GKeptSnapshot newest;
    if (archive->newest(newest)) lastSent = newest.id;
}

// The first caller for an id puts a future in the list under the lock and does the cut; later
// callers find that future and wait on it.
GPastCuts::Snapshot GPastCuts::get(const std::string& id, const std::function<Snapshot()>& cut) {
    std::shared_future<Snapshot> result;
    std::promise<Snapshot> promise;
    bool mine = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto entry = order.begin(); entry != order.end(); ++entry) {
            if (entry->first != id) continue;
            // Splicing moves the node itself, so entry stays valid for the next line.
            order.splice(order.begin(), order, entry);
            result = entry->second;
            break;
        }
        if (!result.valid()) {
            result = promise.get_future().share();
            // The entry goes in before the cut starts, so a second caller finds it. An entry
            // pushed out while still being cut harms nobody: the cutter owns the promise and each
            // waiter has its own copy of the future.
            order.emplace_front(id, result);
            while (order.size() > capacity) order.pop_back();
            mine = true;
        }
    }
    // Runs outside the lock, so a long cut does not hold up requests for other ids.
    if (mine) {
        try {
            promise.set_value(cut());
        } catch (...) {
            // Those already waiting get the same exception; removing the entry lets the next
            // request try again instead of meeting the old failure.
            promise.set_exception(std::current_exception());
            std::lock_guard<std::mutex> guard(lock);
            // Searched afresh, since other callers may have moved or dropped the entry during the
            // cut.
            for (auto entry = order.begin(); entry != order.end(); ++entry) {
                if (entry->first == id) {
                    order.erase(entry);
                    break;
                }
            }
        }
    }
    // Blocks until the cut is done, and rethrows its exception, in the cutting thread too.
    return result.get();
}

GPastCuts::Snapshot GPastCuts::ready(const std::string& id) {
    std::lock_guard<std::mutex> guard(lock);
    for (auto entry = order.begin(); entry != order.end(); ++entry) {
        if (entry->first != id) continue;
        // A zero wait only polls: a cut still under way counts as not ready and keeps its place in
        // the order.
        if (entry->second.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return nullptr;
        order.splice(order.begin(), order, entry);
        // A failed cut can be seen here before get() has removed its entry; it is answered as not
        // ready.
        try {
            return entry->second.get();
        } catch (...) {
            return nullptr;
        }
    }
    return nullptr;
}

std::shared_ptr<const GServedSnapshot> GServerState::snapshotOf(const std::string& id, bool mayCut,
                                                                bool* wouldCut) {
    std::shared_ptr<const GServedSnapshot> now = current();
    if (now && now->id == id) return now;
    // Lets go of the served snapshot before a possibly long cut, which would otherwise keep it in
    // memory after its replacement.
    now.reset();
    if (!archive || !archive->holds(id)) return nullptr;
    if (!mayCut) {
        std::shared_ptr<const GServedSnapshot> cut = pastCuts.ready(id);
        // Set for a cut still running as well as for one not begun. It is never set to false here,
        // so the caller must initialise it.
        if (!cut && wouldCut != nullptr) *wouldCut = true;
        return cut;
    }
    return pastCuts.get(id, [&]() -> std::shared_ptr<const GServedSnapshot> {
        std::string bytes;
        std::int64_t time = 0;
        if (!archive->bytesOf(id, bytes, time)) return nullptr;
        // Cut beside the snapshot served, one level at a time, as the feed cuts a new one.
        GServeSettings cutting = settings.snapshot;
        cutting.concurrentCuts = 1;
        return GServedSnapshot::load(bytes, "kept snapshot " + id, time, cutting);
    });
}

// Tries the digests kept in memory first; otherwise snapshotOf() may have to load and cut the
// whole snapshot, so this can take long and can throw.
std::shared_ptr<const GSnapshotDigests> GServerState::digestsOf(const std::string& id) {
    std::shared_ptr<const GSnapshotDigests> found = kept(id);
    if (found) return found;
    const std::shared_ptr<const GServedSnapshot> snapshot = snapshotOf(id);
    return snapshot ? snapshot->digests : nullptr;
}

std::shared_ptr<const GServedSnapshot> GServerState::current() const {
    std::shared_lock<std::shared_mutex> guard(servedLock);
    return served;
}

std::shared_ptr<const GSnapshotDigests> GServerState::kept(const std::string& id) const {
    std::shared_ptr<const GSnapshotDigests> found;
    std::lock_guard<std::mutex> guard(lock);
    // Goes through to the end, so the newest entry wins if an id occurs twice.
    for (const auto& digests : history) {
        if (digests->id == id) found = digests;
    }
    return found;
}

// Message and time are read under one lock, so they belong to the same failure.
std::string GServerState::lastFailure(double& at) const {
    std::lock_guard<std::mutex> guard(lock);
    at = lastErrorAt;
    return lastError;
}

double wallSeconds() {
    const timespec clock = platform::wallClockNow();
    return static_cast<double>(clock.tv_sec) + clock.tv_nsec / 1e9;
}

// The responses of a second have the few dates of their lifetimes: each thread formats
// each one once (the C library's time conversion takes a lock that all the threads share).
std::string httpDate(double when) {
    struct Formatted {
        time_t seconds = -1;
        std::string text;
    };
    // The second modulo 16 picks the slot, so nearby times do not displace each other, while times
    // 16 s apart do. The stored second tells whether the text still fits.
    thread_local Formatted formatted[16];
    const time_t seconds = static_cast<time_t>(when);
    Formatted& slot = formatted[static_cast<std::size_t>(seconds) % 16];
    if (slot.seconds != seconds) {
        tm parts;
        gmtime_r(&seconds, &parts);
        char text[64];
        strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
        slot.text = text;
        slot.seconds = seconds;
    }
    return slot.text;
}

std::string isoTime(double when) { return isoTimeText(static_cast<std::int64_t>(when)); }

// Fills from the right and keeps leading zeros, so the text is 16 digits for any value: 255 gives
// fourteen zeros and "ff".
std::string hex64(std::uint64_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int k = 15; k >= 0; --k, value >>= 4) text[static_cast<std::size_t>(k)] = digits[value & 15];
    return text;
}

void addCors(GHttpResponse& response) {
    response.headers.emplace_back("Access-Control-Allow-Origin", "*");
    // Browsers hide these headers from scripts of other origins unless they are listed here.
    response.headers.emplace_back("Access-Control-Expose-Headers", "ETag, X-Snapshot");
}

// Adds the CORS headers itself, so the answers built on it, errors included, can be read across
// origins.
GHttpResponse textResponse(int status, const std::string& type, std::string body) {
    GHttpResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", type);
    response.body = std::move(body);
    addCors(response);
    return response;
}

GHttpResponse notFound() { return textResponse(404, "text/plain; charset=utf-8", "Not found.\n"); }

GHttpResponse unavailable() {
    GHttpResponse response = textResponse(503, "text/plain; charset=utf-8", "No snapshot is loaded yet.\n");
    response.headers.emplace_back("Retry-After", "1");
    // Keeps caches from repeating the 503 once a snapshot is there.
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

namespace {

// Seconds a response may be cached: until the next snapshot is expected, less a jitter.
int maxAge(const GServerSettings& settings, const GServedSnapshot& snapshot) {
    // The next snapshot is expected an interval after this one was loaded; a late feed
    // gets short lifetimes until it comes back. The jitter (up to a tenth, at most 5 s)
    // keeps the caches in front from all coming back in the same second.
    const double left = snapshot.loadedAt + settings.interval - wallSeconds();
    // With an interval of 60 and a snapshot loaded 20 s ago, 40 s are left, the spread is 4 and
    // the result lies between 36 and 40. Once the next snapshot is overdue the result is 5, with
    // no spread.
    int seconds = static_cast<int>(std::floor(left));
    if (seconds < 1) seconds = std::min(settings.interval, 5);
    thread_local std::minstd_rand random(std::random_device{}());
    const int spread = std::min(5, seconds / 10);
    if (spread > 0) seconds -= static_cast<int>(random() % static_cast<unsigned>(spread + 1));
    return std::max(seconds, 1);
}

}  // namespace

void cacheHeaders(GHttpResponse& response, const GServerState& state, const GServedSnapshot& snapshot) {
    // Taken once for both headers: each call draws a new jitter, and max-age and Expires would
    // disagree.
    const int seconds = maxAge(state.settings, snapshot);
    response.headers.emplace_back("Cache-Control", "public, max-age=" + std::to_string(seconds));
    response.headers.emplace_back("Expires", httpDate(wallSeconds() + seconds));
    response.headers.emplace_back("X-Snapshot", snapshot.id);
}

void snapshotHeaders(GHttpResponse& response, const GServerState& state, const GServedSnapshot& snapshot,
                     const GRequest& request) {
    if (request.pinned.empty()) {
        cacheHeaders(response, state, snapshot);
        return;
    }
    // A snapshot's own address never changes its bytes.
    response.headers.emplace_back("Cache-Control", "public, max-age=31536000, immutable");
    response.headers.emplace_back("X-Snapshot", snapshot.id);
}

GHttpResponse jsonError(int status, const std::string& message) {
    GHttpResponse response = textResponse(status, "application/json",
                                          "{\"error\": " + GJson::quoted(message) + "}\n");
    response.headers.emplace_back("Cache-Control", "no-cache");
    return response;
}

std::string baseUrl(const GServerState& state, const GRequest& request) {
    if (!state.settings.snapshot.plan.publicUrl.empty()) return state.settings.snapshot.plan.publicUrl;
    // The Host header is the client's: only a plain host[:port] is echoed into a document.
    const std::string& text = request.host;
    // Brackets and colons admit IPv6 hosts such as "[::1]:8080"; a slash, quote or space anywhere
    // makes the fallback host be used.
    const bool plain = !text.empty() && text.size() <= 255 &&
                       std::all_of(text.begin(), text.end(), [](unsigned char c) {
                           return std::isalnum(c) || c == '.' || c == '-' || c == ':' ||
                                  c == '[' || c == ']';
                       });
    return "http://" + (plain ? text : state.settings.fallbackHost);
}

// Grid 3857 puts y in a directory level of its own, "15/4620/2841", where the other grids join it
// as "15/4620_2841".
std::string tileName(int grid, int zoom, int x, int y, const GTileKind& kind) {
    return std::to_string(zoom) + "/" + std::to_string(x) + (grid == 3857 ? "/" : "_") +
           std::to_string(y) + kind.suffix + kind.extension;
}

void compressibleBody(GHttpResponse& response, const GRequest& request, std::string text) {
    // Sent with the uncompressed body too, or a cache could hand either form to a client that
    // asked for the other.
    response.headers.emplace_back("Vary", "Accept-Encoding");
    if (request.acceptsGzip) {
        response.body = gzipped(text);
        response.headers.emplace_back("Content-Encoding", "gzip");
    } else {
        response.body = std::move(text);
    }
}
