#include "serving/tile_server.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <random>

#include "base/platform.h"
#include "encoding/json_records.h"
#include "storing/change_feed.h"
#include "storing/tile_names.h"
#include "storing/tilejson.h"
#include "tilepath/renderer.h"

namespace {

const char* const kinds[] = {"png", "js", "mvt", "tilejson", "snapshot", "changes",
                             "healthz", "metrics", "other", "viewer"};
const int statuses[] = {200, 204, 304, 400, 404, 405, 500, 503, 0, 0};
const double buckets[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                          0.05,   0.1,   0.25,   0.5,   1,    2.5};

double now() {
    const timespec clock = platform::wallClockNow();
    return static_cast<double>(clock.tv_sec) + clock.tv_nsec / 1e9;
}

// A UTC time in strftime's format.
std::string utcText(double when, const char* format) {
    const time_t seconds = static_cast<time_t>(when);
    tm parts;
    gmtime_r(&seconds, &parts);
    char text[64];
    strftime(text, sizeof text, format, &parts);
    return text;
}

// The responses of a second have the few dates of their lifetimes: each thread formats
// each one once (the C library's time conversion takes a lock that all the threads share).
std::string httpDate(double when) {
    struct Formatted {
        time_t seconds = -1;
        std::string text;
    };
    thread_local Formatted formatted[16];
    const time_t seconds = static_cast<time_t>(when);
    Formatted& slot = formatted[static_cast<std::size_t>(seconds) % 16];
    if (slot.seconds != seconds) {
        slot.text = utcText(when, "%a, %d %b %Y %H:%M:%S GMT");
        slot.seconds = seconds;
    }
    return slot.text;
}

std::string isoTime(double when) { return isoTimeText(static_cast<std::int64_t>(when)); }

std::string hex64(std::uint64_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int k = 15; k >= 0; --k, value >>= 4) text[static_cast<std::size_t>(k)] = digits[value & 15];
    return text;
}

// Whether an If-None-Match list names etag (weak comparison, as RFC 9110 asks of it).
bool matches(const char* list, const std::string& etag) {
    if (list == nullptr) return false;
    const std::string text = list;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        std::string tag = text.substr(at, end - at);
        const std::size_t first = tag.find_first_not_of(" \t");
        const std::size_t last = tag.find_last_not_of(" \t");
        tag = first == std::string::npos ? std::string() : tag.substr(first, last - first + 1);
        if (tag.compare(0, 2, "W/") == 0) tag.erase(0, 2);
        if (tag == "*" || tag == etag) return true;
        at = end + 1;
    }
    return false;
}

// Whether Accept-Encoding takes gzip (a q of 0 refuses it).
bool acceptsGzip(const char* header) {
    if (header == nullptr) return false;
    std::string text = header;
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(',', at);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(at, end - at);
        const std::size_t semicolon = item.find(';');
        std::string coding = item.substr(0, semicolon);
        coding.erase(std::remove_if(coding.begin(), coding.end(),
                                    [](char c) { return c == ' ' || c == '\t'; }),
                     coding.end());
        if (coding == "gzip" || coding == "*") {
            if (semicolon == std::string::npos) return true;
            std::string parameters = item.substr(semicolon + 1);
            parameters.erase(std::remove_if(parameters.begin(), parameters.end(),
                                            [](char c) { return c == ' ' || c == '\t'; }),
                             parameters.end());
            if (parameters.compare(0, 2, "q=") != 0) return true;
            return std::strtod(parameters.c_str() + 2, nullptr) > 0;
        }
        at = end + 1;
    }
    return false;
}

// A tile path: "/Z/X/Y" (web grid) or "/Z/COLUMN_ROW" (default grid), then "@2x" or not,
// then the extension.
struct GTilePath {
    int zoom = 0, x = 0, y = 0, scale = 1;
    std::string extension;
};

bool parseNumber(const std::string& text, std::size_t& at, bool sign, int& value) {
    const std::size_t start = at;
    if (!GTileNames::skipNumber(text, at, sign, 9)) return false;
    value = std::stoi(text.substr(start, at - start));
    return true;
}

bool parseTilePath(const std::string& path, bool web, GTilePath& tile) {
    std::size_t at = 1;
    if (path.empty() || path[0] != '/') return false;
    if (!parseNumber(path, at, false, tile.zoom) || at >= path.size() || path[at++] != '/') {
        return false;
    }
    if (web) {
        if (!parseNumber(path, at, false, tile.x) || at >= path.size() || path[at++] != '/' ||
            !parseNumber(path, at, false, tile.y)) {
            return false;
        }
    } else if (!parseNumber(path, at, true, tile.x) || at >= path.size() || path[at++] != '_' ||
               !parseNumber(path, at, true, tile.y)) {
        return false;
    }
    if (path.compare(at, 3, "@2x") == 0) {
        tile.scale = 2;
        at += 3;
    }
    if (at >= path.size() || path[at] != '.') return false;
    tile.extension = path.substr(at + 1);
    return tile.extension == "png" || tile.extension == "js" ||
           (tile.extension == "mvt" && tile.scale == 1 && web);
}

bool insideGrid(const GTilePath& tile, bool web) {
    const long long side = 1LL << tile.zoom;
    if (web) return tile.x >= 0 && tile.y >= 0 && tile.x < side && tile.y < side;
    // The default grid counts columns from longitude 0 and rows from the equator.
    return tile.x >= -side / 2 && tile.y >= -side / 2 && tile.x < side / 2 && tile.y < side / 2;
}

void addCors(GHttpResponse& response) {
    response.headers.emplace_back("Access-Control-Allow-Origin", "*");
    response.headers.emplace_back("Access-Control-Expose-Headers", "ETag, X-Snapshot");
}

GHttpResponse textResponse(int status, const std::string& type, std::string body) {
    GHttpResponse response;
    response.status = status;
    response.headers.emplace_back("Content-Type", type);
    response.body = std::move(body);
    addCors(response);
    return response;
}

GHttpResponse unavailable() {
    GHttpResponse response = textResponse(503, "text/plain; charset=utf-8", "No snapshot is loaded yet.\n");
    response.headers.emplace_back("Retry-After", "1");
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

}  // namespace

GTileServer::GTileServer(const GServerSettings& settings_)
    : settings(settings_),
      maker(settings_.renderers, settings_.snapshot.grid == 3857),
      cache(settings_.cacheBytes) {}

std::string GTileServer::kindOf(const std::string& path) {
    if (path == "/tiles.json" || path == "/tiles@2x.json" || path == "/vector.json") return "tilejson";
    if (path == "/snapshot") return "snapshot";
    if (path == "/changes") return "changes";
    if (path == "/healthz") return "healthz";
    if (path == "/metrics") return "metrics";
    const std::size_t dot = path.rfind('.');
    if (dot != std::string::npos && path.find('/', dot) == std::string::npos) {
        const std::string extension = path.substr(dot + 1);
        if (extension == "png" || extension == "js" || extension == "mvt") return extension;
    }
    return "other";
}

void GTileServer::count(const std::string& kind, int status, double seconds) {
    int k = 0;
    while (k < kindCount - 1 && kind != kinds[k]) ++k;
    int s = 0;
    while (s < statusCount - 2 && statuses[s] != status) ++s;
    ++requests[k][s];
    int b = 0;
    while (b < bucketCount && seconds > buckets[b]) ++b;
    ++latency[b];
    latencyMicros += static_cast<std::uint64_t>(seconds * 1e6);
}

namespace {

// Takes the tiles a level's renderer hands over into the cache, and tells it which tiles
// the cache holds already (drawn for an earlier snapshot with the same digests).
class GCacheStore : public GTileStore {
  public:
    GCacheStore(GTileCache& cache, const GServedSnapshot& snapshot, GTileGroup group)
        : cache(cache), snapshot(snapshot), group(group), scale(group == GTileGroup::png2x ? 2 : 1) {}

    void beginLevel(int level) override { zoom = level; }
    bool comparesDigests() const override { return true; }
    bool wants(const GTileId& tile, const GDigest&) override {
        const GTileDigests* digests = snapshot.digests->find(scale, zoom, tile.x, tile.y);
        return digests == nullptr ||
               !cache.holds(GTileKey{group, zoom, tile.x, tile.y}, digests->image, digests->data);
    }
    void put(const GTileId& tile, GEncodedTile&& encoded) override {
        if (encoded.state == GEncodedTile::Image::kept) return;
        if (encoded.state != GEncodedTile::Image::encoded) throw std::runtime_error("Failed to encode a tile.");
        const GTileDigests* digests = snapshot.digests->find(scale, zoom, tile.x, tile.y);
        if (digests == nullptr) return;
        GMadeTile made = madeOf(group, std::move(encoded));
        made.imageDigest = digests->image;
        made.dataDigest = digests->data;
        cache.put(GTileKey{group, zoom, tile.x, tile.y}, std::move(made));
        ++written;
    }
    GLevelReport endLevel() override { return GLevelReport::allWritten(written, 0); }
    GLevelReport progress() const override { return GLevelReport::allWritten(written, 0); }
    void commit(const GTileSet&) override {}

  private:
    GTileCache& cache;
    const GServedSnapshot& snapshot;
    const GTileGroup group;
    const int scale;
    int zoom = 0;
    std::atomic<long> written{0};
};

const std::string noRoot;

}  // namespace

void GTileServer::prerender(const GServedSnapshot& snapshot) {
    const bool web = settings.snapshot.grid == 3857;
    for (GTileGroup group : {GTileGroup::png, GTileGroup::png2x, GTileGroup::mvt}) {
        if (group == GTileGroup::mvt && !web) continue;
        const int scale = group == GTileGroup::png2x ? 2 : 1;
        GCacheStore store(cache, snapshot, group);
        GRenderer renderer(noRoot, store, GTileMaker::encodingOf(group, web), settings.renderers,
                           GTileMaker::layoutOf(group));
        for (int zoom = snapshot.first; zoom <= snapshot.last; ++zoom) {
            const GServedLevel& level = *snapshot.level(scale, zoom);
            renderer.beginZoom(zoom, level.lineWidth);
            if (!level.doubled) {
                renderer.renderTiles(level.tiles);
                continue;
            }
            const GServedLevel& once = *snapshot.level(1, zoom);
            GTileMap doubled;
            for (const auto& entry : once.tiles) doubled.insert(GServedSnapshot::doubledTile(entry.second, once));
            renderer.renderTiles(doubled);
        }
    }
}

void GTileServer::publish(std::shared_ptr<const GServedSnapshot> snapshot) {
    if (settings.prerender) prerender(*snapshot);
    std::lock_guard<std::mutex> guard(lock);
    ++loads;
    lastError.clear();
    if (history.empty() || history.back()->id != snapshot->id) {
        history.push_back(snapshot->digests);
        while (history.size() > settings.keptSnapshots) history.pop_front();
    }
    served = std::move(snapshot);
    followedAt = now();
}

void GTileServer::followed() { followedAt = now(); }

void GTileServer::loadFailed(const std::string& message) {
    std::lock_guard<std::mutex> guard(lock);
    ++loadFailures;
    lastError = message;
    lastErrorAt = now();
}

std::shared_ptr<const GServedSnapshot> GTileServer::current() const {
    std::lock_guard<std::mutex> guard(lock);
    return served;
}

int GTileServer::maxAge(const GServedSnapshot& snapshot) const {
    // The next snapshot is expected an interval after this one was loaded; a late feed
    // gets short lifetimes until it comes back. The jitter (up to a tenth, at most 5 s)
    // keeps the caches in front from all coming back in the same second.
    const double left = snapshot.loadedAt + settings.interval - now();
    int seconds = static_cast<int>(std::floor(left));
    if (seconds < 1) seconds = std::min(settings.interval, 5);
    thread_local std::minstd_rand random(std::random_device{}());
    const int spread = std::min(5, seconds / 10);
    if (spread > 0) seconds -= static_cast<int>(random() % static_cast<unsigned>(spread + 1));
    return std::max(seconds, 1);
}

void GTileServer::cacheHeaders(GHttpResponse& response, const GServedSnapshot& snapshot) const {
    const int seconds = maxAge(snapshot);
    response.headers.emplace_back("Cache-Control", "public, max-age=" + std::to_string(seconds));
    response.headers.emplace_back("Expires", httpDate(now() + seconds));
    response.headers.emplace_back("X-Snapshot", snapshot.id);
}

std::string GTileServer::baseUrl(const GHttpRequest& request) const {
    if (!settings.publicUrl.empty()) return settings.publicUrl;
    // The Host header is the client's: only a plain host[:port] is echoed into a document.
    const char* host = request.header("Host");
    std::string text = host == nullptr ? std::string() : host;
    const bool plain = !text.empty() && text.size() <= 255 &&
                       std::all_of(text.begin(), text.end(), [](unsigned char c) {
                           return std::isalnum(c) || c == '.' || c == '-' || c == ':' ||
                                  c == '[' || c == ']';
                       });
    return "http://" + (plain ? text : settings.fallbackHost);
}

std::string GTileServer::tileName(int zoom, int x, int y, int scale, const char* extension) const {
    const bool web = settings.snapshot.grid == 3857;
    return std::to_string(zoom) + "/" + std::to_string(x) + (web ? "/" : "_") + std::to_string(y) +
           (scale == 2 ? "@2x" : "") + extension;
}

GHttpResponse GTileServer::answer(const GHttpRequest& request) {
    if (request.method == "OPTIONS") {
        GHttpResponse response;
        response.status = 204;
        addCors(response);
        response.headers.emplace_back("Access-Control-Allow-Methods", "GET, HEAD");
        response.headers.emplace_back("Access-Control-Allow-Headers", "If-None-Match");
        response.headers.emplace_back("Access-Control-Max-Age", "86400");
        return response;
    }
    if (request.method != "GET" && request.method != "HEAD") {
        GHttpResponse response = textResponse(405, "text/plain; charset=utf-8", "Method not allowed.\n");
        response.headers.emplace_back("Allow", "GET, HEAD, OPTIONS");
        return response;
    }
    const std::shared_ptr<const GServedSnapshot> snapshot = current();
    const std::string& path = request.path;
    if (path == "/metrics") return metrics(snapshot);
    if (path == "/snapshot") return snapshotState(snapshot);
    if (path == "/healthz") {
        if (!snapshot) return unavailable();
        // Unhealthy once the feed gave nothing new for three intervals: the server may no
        // longer follow it, or the feed stopped.
        const long age = std::lround(std::max(0.0, now() - followedAt.load()));
        const bool stale = age > 3L * settings.interval;
        GHttpResponse response = textResponse(
            stale ? 503 : 200, "text/plain; charset=utf-8",
            (stale ? "stale: snapshot age " : "ok: snapshot age ") + std::to_string(age) + " s" +
                (stale ? ", past " + std::to_string(3L * settings.interval) + " s" : "") + "\n");
        response.headers.emplace_back("Cache-Control", "no-store");
        return response;
    }
    if (!snapshot) {
        const std::string kind = kindOf(path);
        if (kind == "other") return textResponse(404, "text/plain; charset=utf-8", "Not found.\n");
        return unavailable();
    }
    if (path == "/changes") return changes(request, snapshot);
    if (path == "/tiles.json") return document(request, 1, false, snapshot);
    if (path == "/tiles@2x.json") return document(request, 2, false, snapshot);
    if (path == "/vector.json" && settings.snapshot.grid == 3857) {
        return document(request, 1, true, snapshot);
    }
    return tile(request, snapshot);
}

GHttpResponse GTileServer::tile(const GHttpRequest& request,
                                const std::shared_ptr<const GServedSnapshot>& snapshot) {
    const bool web = settings.snapshot.grid == 3857;
    GTilePath path;
    if (!parseTilePath(request.path, web, path) || path.zoom < snapshot->first ||
        path.zoom > snapshot->last || !insideGrid(path, web)) {
        return textResponse(404, "text/plain; charset=utf-8", "Not found.\n");
    }
    const bool records = path.extension == "js";
    const bool vector = path.extension == "mvt";
    GHttpResponse response;
    addCors(response);
    cacheHeaders(response, *snapshot);
    // Every tile of the cut has its digests: without them, no jam reaches the tile.
    const GTileDigests* digests = snapshot->digests->find(path.scale, path.zoom, path.x, path.y);
    if (digests == nullptr) {
        response.status = 204;
        return response;
    }
    const std::uint64_t digest = records || vector ? digests->data : digests->image;
    const std::string etag = "\"" + std::string(vector ? "v" : records ? "j" : "p") +
                             (path.scale == 2 ? "2" : "1") + hex64(digest) + "\"";
    const bool compressible = records || vector;
    if (compressible) response.headers.emplace_back("Vary", "Accept-Encoding");
    if (matches(request.header("If-None-Match"), etag)) {
        response.status = 304;
        response.headers.emplace_back("ETag", etag);
        return response;
    }
    const GTileGroup group =
        vector ? GTileGroup::mvt : path.scale == 2 ? GTileGroup::png2x : GTileGroup::png;
    const double lineWidth = snapshot->level(path.scale, path.zoom)->lineWidth;
    bool hit = false;
    // The cut tile (at scale 2 a doubled copy) only when the cache has to draw it.
    const auto draw = [&] {
        GTile scratch(0, 0);
        const GTile* cut = snapshot->find(path.scale, path.zoom, path.x, path.y, scratch);
        return cut == nullptr ? GMadeTile() : maker.make(group, path.zoom, lineWidth, *cut);
    };
    response.tile = cache.get(GTileKey{group, path.zoom, path.x, path.y}, digests->image,
                              digests->data, request.mayDraw ? GTileCache::Make(draw) : nullptr, hit);
    if (!response.tile) {
        GHttpResponse later;
        later.status = GHttpResponse::deferred;
        return later;
    }
    ++(hit ? cacheHits : cacheMisses);
    if (response.tile->empty) {
        // Strokes that touch the tile without covering a pixel enough to show.
        response.status = 204;
        return response;
    }
    const bool gzip = compressible && acceptsGzip(request.header("Accept-Encoding"));
    const GMadeTile& made = *response.tile;
    response.tileBody = records ? (gzip ? &made.recordsGzip : &made.records)
                                : (gzip ? &made.imageGzip : &made.image);
    if (gzip) response.headers.emplace_back("Content-Encoding", "gzip");
    response.headers.emplace_back("Content-Type", vector    ? "application/vnd.mapbox-vector-tile"
                                                  : records ? "application/json"
                                                            : "image/png");
    response.headers.emplace_back("ETag", etag);
    return response;
}

GHttpResponse GTileServer::document(const GHttpRequest& request, int scale, bool vector,
                                    const std::shared_ptr<const GServedSnapshot>& snapshot) {
    GTileSet tileSet;
    tileSet.grid = settings.snapshot.grid;
    tileSet.scale = scale;
    tileSet.minZoom = std::min(snapshot->first, snapshot->last);
    tileSet.maxZoom = std::max(snapshot->first, snapshot->last);
    tileSet.attribution = settings.attribution;
    tileSet.hasBounds = !snapshot->bounds.empty;
    tileSet.west = snapshot->bounds.west;
    tileSet.south = snapshot->bounds.south;
    tileSet.east = snapshot->bounds.east;
    tileSet.north = snapshot->bounds.north;
    tileSet.vectorTiles = vector;
    tileSet.tileBase = baseUrl(request) + "/";
    tileSet.snapshotId = snapshot->id;
    tileSet.snapshotTime = isoTimeText(snapshot->fileTime);
    tileSet.changesUrl = baseUrl(request) + "/changes";
    GHttpResponse response = textResponse(200, "application/json", tileSetJsonText(tileSet));
    cacheHeaders(response, *snapshot);
    return response;
}

GHttpResponse GTileServer::snapshotState(const std::shared_ptr<const GServedSnapshot>& snapshot) {
    std::string error;
    double errorAt = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        error = lastError;
        errorAt = lastErrorAt;
    }
    std::string text = "{\n";
    if (snapshot) {
        text += "  \"id\": " + GJson::quoted(snapshot->id) + ",\n";
        text += "  \"time\": " + GJson::quoted(isoTimeText(snapshot->fileTime)) + ",\n";
        text += "  \"loaded\": " + GJson::quoted(isoTime(snapshot->loadedAt)) + ",\n";
        text += "  \"load_seconds\": " + numberText(snapshot->loadSeconds) + ",\n";
        text += "  \"jams\": " + std::to_string(snapshot->jams) + ",\n";
        for (int scale = 1; scale <= 2; ++scale) {
            text += scale == 1 ? "  \"tiles\": {" : "  \"tiles@2x\": {";
            for (int zoom = snapshot->first; zoom <= snapshot->last; ++zoom) {
                text += (zoom == snapshot->first ? "" : ", ") + GJson::quoted(std::to_string(zoom)) +
                        ": " + std::to_string(snapshot->tileCount(scale, zoom));
            }
            text += "},\n";
        }
    } else {
        text += "  \"id\": null,\n";
    }
    text += "  \"error\": " + (error.empty() ? std::string("null") : GJson::quoted(error));
    if (!error.empty()) text += ",\n  \"error_time\": " + GJson::quoted(isoTime(errorAt));
    text += "\n}\n";
    GHttpResponse response = textResponse(snapshot ? 200 : 503, "application/json", text);
    response.headers.emplace_back("Cache-Control", "no-cache");
    return response;
}

GHttpResponse GTileServer::changes(const GHttpRequest& request,
                                   const std::shared_ptr<const GServedSnapshot>& snapshot) {
    std::string since;
    std::size_t at = 0;
    while (at <= request.query.size()) {
        std::size_t end = request.query.find('&', at);
        if (end == std::string::npos) end = request.query.size();
        if (request.query.compare(at, 6, "since=") == 0) since = request.query.substr(at + 6, end - at - 6);
        at = end + 1;
    }
    if (since.empty() || since.size() > 64 ||
        !std::all_of(since.begin(), since.end(), [](unsigned char c) { return std::isxdigit(c); })) {
        return textResponse(400, "text/plain; charset=utf-8", "Give since=SNAPSHOT_ID.\n");
    }
    // The answer for one since changes only with the snapshot: clients poll conditionally.
    const std::string etag = "\"c" + snapshot->id + "\"";
    if (matches(request.header("If-None-Match"), etag)) {
        GHttpResponse response;
        response.status = 304;
        response.headers.emplace_back("ETag", etag);
        response.headers.emplace_back("Cache-Control", "no-cache");
        response.headers.emplace_back("X-Snapshot", snapshot->id);
        return response;
    }
    std::shared_ptr<const GSnapshotDigests> old;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& kept : history) {
            if (kept->id == since) old = kept;
        }
    }
    const GSnapshotMark mark{snapshot->id, isoTimeText(snapshot->fileTime)};
    std::string text;
    if (!old) {
        text = reloadJson(mark, since) + "\n";
    } else {
        // Per kind, the names whose content differs, and those that exist no more.
        GChangeLists lists;
        auto& changed = lists.changed;
        auto& removed = lists.removed;
        const GSnapshotDigests& now = *snapshot->digests;
        const bool web = settings.snapshot.grid == 3857;
        for (int scale = 1; scale <= 2; ++scale) {
            const auto& before = old->levels[scale - 1];
            const auto& after = now.levels[scale - 1];
            for (int zoom = snapshot->first; zoom <= snapshot->last; ++zoom) {
                const std::size_t k = static_cast<std::size_t>(zoom - snapshot->first);
                static const std::vector<GTileDigests> none;
                const auto& a = k < before.size() && old->first == now.first ? before[k] : none;
                const auto& b = k < after.size() ? after[k] : none;
                std::size_t i = 0, j = 0;
                auto name = [&](const GTileDigests& t, const char* extension) {
                    return tileName(zoom, t.x, t.y, scale, extension);
                };
                auto note = [&](const GTileDigests* was, const GTileDigests* is) {
                    const GTileDigests& t = is != nullptr ? *is : *was;
                    auto list = [&](int kind, bool differs, const char* extension) {
                        if (is == nullptr) {
                            removed[kind].push_back(name(t, extension));
                        } else if (was == nullptr || differs) {
                            changed[kind].push_back(name(t, extension));
                        }
                    };
                    list(0, was != nullptr && is != nullptr && was->image != is->image, ".png");
                    list(1, was != nullptr && is != nullptr && was->data != is->data, ".js");
                    if (scale == 1 && web) {
                        list(2, was != nullptr && is != nullptr && was->data != is->data, ".mvt");
                    }
                };
                while (i < a.size() || j < b.size()) {
                    if (j >= b.size() || (i < a.size() && std::make_pair(a[i].x, a[i].y) <
                                                              std::make_pair(b[j].x, b[j].y))) {
                        note(&a[i++], nullptr);
                    } else if (i >= a.size() || std::make_pair(b[j].x, b[j].y) <
                                                    std::make_pair(a[i].x, a[i].y)) {
                        note(nullptr, &b[j++]);
                    } else {
                        note(&a[i++], &b[j++]);
                    }
                }
            }
        }
        text = changeJson(mark, since, lists) + "\n";
    }
    GHttpResponse response = textResponse(200, "application/json", text);
    response.headers.emplace_back("Cache-Control", "no-cache");
    response.headers.emplace_back("X-Snapshot", snapshot->id);
    response.headers.emplace_back("ETag", etag);
    return response;
}

GHttpResponse GTileServer::metrics(const std::shared_ptr<const GServedSnapshot>& snapshot) {
    std::string text;
    text += "# HELP jamtiles_requests_total HTTP requests answered, by kind and status.\n";
    text += "# TYPE jamtiles_requests_total counter\n";
    for (int k = 0; k < kindCount; ++k) {
        for (int s = 0; s < statusCount - 1; ++s) {
            const std::uint64_t value = requests[k][s].load();
            if (value == 0) continue;
            const std::string status = statuses[s] == 0 ? "other" : std::to_string(statuses[s]);
            text += std::string("jamtiles_requests_total{kind=\"") + kinds[k] + "\",status=\"" +
                    status + "\"} " + std::to_string(value) + "\n";
        }
    }
    text += "# HELP jamtiles_request_seconds Time from a request's arrival to its response.\n";
    text += "# TYPE jamtiles_request_seconds histogram\n";
    std::uint64_t cumulative = 0;
    for (int b = 0; b <= bucketCount; ++b) {
        cumulative += latency[b].load();
        text += "jamtiles_request_seconds_bucket{le=\"" +
                (b == bucketCount ? std::string("+Inf") : numberText(buckets[b])) + "\"} " +
                std::to_string(cumulative) + "\n";
    }
    text += "jamtiles_request_seconds_sum " + numberText(latencyMicros.load() / 1e6) + "\n";
    text += "jamtiles_request_seconds_count " + std::to_string(cumulative) + "\n";
    auto gauge = [&](const char* name, const char* help, const char* type, const std::string& value) {
        text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" +
                name + " " + value + "\n";
    };
    gauge("jamtiles_cache_hits_total", "Tiles answered from the cache.", "counter",
          std::to_string(cacheHits.load()));
    gauge("jamtiles_cache_misses_total", "Tiles drawn and encoded for a request.", "counter",
          std::to_string(cacheMisses.load()));
    gauge("jamtiles_cache_bytes", "Bytes held by the tile cache.", "gauge", std::to_string(cache.bytes()));
    gauge("jamtiles_cache_entries", "Tiles held by the tile cache.", "gauge", std::to_string(cache.entries()));
    gauge("jamtiles_snapshot_loads_total", "Snapshots read, cut and served.", "counter",
          std::to_string(loads.load()));
    gauge("jamtiles_snapshot_load_failures_total", "Snapshots that failed to load.", "counter",
          std::to_string(loadFailures.load()));
    if (snapshot) {
        gauge("jamtiles_snapshot_age_seconds", "Seconds since the served snapshot was loaded.",
              "gauge", numberText(std::round((now() - snapshot->loadedAt) * 1000) / 1000));
        gauge("jamtiles_snapshot_load_seconds", "Seconds the served snapshot took to read and cut.",
              "gauge", numberText(snapshot->loadSeconds));
        gauge("jamtiles_snapshot_jams", "Jams of the served snapshot.", "gauge",
              std::to_string(snapshot->jams));
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        gauge("jamtiles_snapshot_load_error", "1 when the last load failed.", "gauge",
              lastError.empty() ? "0" : "1");
    }
    GHttpResponse response = textResponse(200, "text/plain; version=0.0.4; charset=utf-8", text);
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}
