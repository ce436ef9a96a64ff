/*
 * Publishes snapshots and answers requests against whichever one is being served. A publish can
 * first draw the new snapshot's tiles into the cache that requests read, then swaps it in under
 * the locks, and last builds, keeps and sends the event telling clients what changed. Requests
 * take shared ownership of the served snapshot, so a swap does not disturb those under way. The
 * state's lock guards the history, the last error and the sent events, while the served pointer
 * has its own lock, taken inside the first.
 */
#include "serving/tile_server.h"

#include <atomic>
#include <stdexcept>

#include "base/platform.h"
#include "serving/routes.h"
#include "storing/change_feed.h"
#include "tilepath/renderer.h"

GTileServer::GTileServer(const GServerSettings& settings) : state(settings) {}

std::string GTileServer::kindOf(const std::string& path) { return labelOf(path); }

void GTileServer::count(const std::string& kind, int status, double seconds) {
    state.metrics.count(kind, status, seconds);
}

namespace {

// Takes the tiles a level's renderer hands over into the cache, and tells it which tiles
// the cache holds already (drawn for an earlier snapshot with the same digests).
class GCacheStore : public GTileStore {
  public:
    // Holds references only, so the cache, the snapshot and the kind must outlive the store.
    GCacheStore(GTileCache& cache, const GServedSnapshot& snapshot, const GTileKind& image)
        : cache(cache), snapshot(snapshot), image(image) {}

    void beginLevel(int level) override { zoom = level; }
    bool comparesDigests() const override { return true; }
    // Ignores the digest passed in and looks up the snapshot's own, the pair answerTile asks the
    // cache with. Only the image is looked for: if it is held but its records are not, the first
    // request for them makes them.
    bool wants(const GTileId& tile, const GDigest&) override {
        const GTileDigests* digests = snapshot.digests->find(image.scale, zoom, tile.x, tile.y);
        return digests == nullptr ||
               !cache.holds(GTileKey{&image, zoom, tile.x, tile.y}, digests->image, digests->data);
    }
    void put(const GTileId& tile, GEncodedTile&& encoded) override {
        // A kept tile brings no new image, so the cache entry stays as it is.
        if (encoded.state == GEncodedTile::Image::kept) return;
        if (encoded.state != GEncodedTile::Image::encoded) throw std::runtime_error("Failed to encode a tile.");
        const GTileDigests* digests = snapshot.digests->find(image.scale, zoom, tile.x, tile.y);
        if (digests == nullptr) return;
        GMadeTile made = madeOf(image, std::move(encoded));
        made.imageDigest = digests->image;
        made.dataDigest = digests->data;
        // The records are cached apart from the image, as a request makes them.
        if (const GTileKind* records = GTileKinds::recordsOf(image)) {
            // Taken out of the made tile before the move below hands that tile to the cache.
            GMadeTile apart = recordsPartOf(made);
            apart.imageDigest = digests->image;
            apart.dataDigest = digests->data;
            cache.put(GTileKey{records, zoom, tile.x, tile.y}, std::move(apart));
        }
        cache.put(GTileKey{&image, zoom, tile.x, tile.y}, std::move(made));
        ++written;
    }
    // The second figure is the byte count, 0 here because the tiles go to the cache and no file is
    // written.
    GLevelReport endLevel() override { return GLevelReport::allWritten(written, 0); }
    GLevelReport progress() const override { return GLevelReport::allWritten(written, 0); }
    void commit(const GTileSet&) override {}

  private:
    GTileCache& cache;
    const GServedSnapshot& snapshot;
    const GTileKind& image;
    int zoom = 0;
    // Atomic, so that puts and progress may run on different threads.
    std::atomic<long> written{0};
};

const std::string noRoot;

}  // namespace

void GTileServer::prerender(const GServedSnapshot& snapshot) {
    for (const GTileKind& image : tileKindTable) {
        // Records kinds need no pass of their own, since put stores them along with their image.
        if (image.records || !GTileKinds::onGrid(image, state.settings.snapshot.plan.epsg())) continue;
        GCacheStore store(state.cache, snapshot, image);
        GRenderer renderer(noRoot, store, state.maker.encodingOf(image), state.settings.renderers,
                           state.maker.layoutOf(image));
        for (int zoom = snapshot.first; zoom <= snapshot.last; ++zoom) {
            // The same line width answerTile draws with, so a tile made ahead matches one made on
            // request.
            renderer.beginZoom(zoom, snapshot.level(image.scale, zoom)->lineWidth);
            renderer.renderTiles(snapshot.levelTiles(image.scale, zoom));
        }
    }
}

void GTileServer::publish(std::shared_ptr<const GServedSnapshot> snapshot, const std::string* bytes) {
    // Runs before any lock is taken: the previous snapshot goes on answering while the tiles are
    // drawn.
    if (state.settings.prerender) prerender(*snapshot);
    // The snapshot serves first; its event (what changed since the one served before it,
    // after a restart the newest of the history) follows.
    std::shared_ptr<const GSnapshotDigests> before;
    std::shared_ptr<const GServedSnapshot> replaced;  // freed past the locks
    {
        std::lock_guard<std::mutex> guard(state.lock);
        ++state.metrics.loads;
        state.lastError.clear();
        // Read before the push below, or the snapshot would be compared with itself.
        if (!state.history.empty()) before = state.history.back();
        // The same snapshot published twice in a row enters the history once. With keptSnapshots
        // at 3 and a, b, c held, publishing d drops a.
        if (state.history.empty() || state.history.back()->id != snapshot->id) {
            state.history.push_back(snapshot->digests);
            while (state.history.size() > state.settings.keptSnapshots) state.history.pop_front();
        }
        std::lock_guard<std::shared_mutex> serving(state.servedLock);
        replaced = std::move(state.served);
        state.served = snapshot;
        state.followedAt = wallSeconds();
    }
    // Lets go of the old snapshot now instead of at the return, so its memory can be freed before
    // the change lists and the compression need theirs. A request still using it keeps it alive.
    replaced.reset();
    // Published again unchanged: there is nothing to tell the clients.
    if (before && before->id == snapshot->id) return;
    if (state.archive && state.archive->holds(snapshot->id)) return;
    GKeptSnapshot newest;
    // The history is empty after a restart, so the archive's newest snapshot stands in. If that
    // gives nothing either, the event below is a reload with a null "since".
    if (!before && state.archive && state.archive->newest(newest)) before = state.digestsOf(newest.id);
    const GSnapshotMark mark{snapshot->id, isoTimeText(snapshot->fileTime)};
    const std::string data =
        before ? changeJson(mark, before->id,
                            changesBetween(state.settings.snapshot.plan.epsg(), *before, *snapshot->digests,
                                           snapshot->first, snapshot->last))
               : reloadJson(mark, std::string());
    // A server-sent event: the blank line ends it, so the JSON has to stay on one line.
    const std::string event = "id: " + snapshot->id + "\nevent: snapshot\ndata: " + data + "\n\n";
    if (state.archive && bytes != nullptr) {
        GKeptSnapshot kept;
        kept.id = snapshot->id;
        kept.time = snapshot->fileTime;
        kept.jams = snapshot->jams;
        kept.event = event;
        state.archive->add(kept, *bytes);
        // The compressor's windows are freed by now: their pages go back.
        platform::releaseFreedMemory();
    }
    // Compressed before the lock is taken, so that requests don't wait for it. With an archive the
    // event is kept there instead, and this stays empty.
    const std::string compressed = state.archive ? std::string() : zstdCompress(event, std::string(), 1);
    std::lock_guard<std::mutex> guard(state.lock);
    if (!state.archive) {
        state.sentEvents.emplace_back(snapshot->id, compressed);
        while (state.sentEvents.size() > state.settings.keptSnapshots) state.sentEvents.pop_front();
    }
    // Set under the same lock as the kept events and the sending, so a holder of the lock sees all
    // three in step.
    state.lastSent = snapshot->id;
    state.events.send(event);
}

void GTileServer::closeStreams() { state.events.closeAll(); }

std::size_t GTileServer::openStreams() const { return state.events.streams(); }

void GTileServer::followed() { state.followedAt = wallSeconds(); }

// Leaves the served snapshot alone; the next successful publish clears the message.
void GTileServer::loadFailed(const std::string& message) {
    std::lock_guard<std::mutex> guard(state.lock);
    ++state.metrics.loadFailures;
    state.lastError = message;
    state.lastErrorAt = wallSeconds();
}

std::shared_ptr<const GServedSnapshot> GTileServer::current() const { return state.current(); }

GHttpResponse GTileServer::answer(const GHttpRequest& raw) {
    const GRequest request = parseRequest(raw);
    if (request.http11 && !request.hasHost) {
        // RFC 9112 3.2: a server answers 400 to an HTTP/1.1 request without Host.
        return textResponse(400, "text/plain; charset=utf-8", "A Host header is required.\n");
    }
    // A browser's preflight, answered for every path and even before a first snapshot is loaded.
    // If-None-Match has to be allowed by name for scripts on other origins to send it; 86400
    // seconds let the answer be reused for a day.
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
    // Pinned paths go past the route table and the check for a served snapshot. "/s" alone is too
    // short to match and goes to the table.
    if (request.path.compare(0, 3, "/s/") == 0) return answerPinned(state, request);
    const GRoute* route = routeOf(request.path);
    if (route == nullptr) return notFound();
    // This local pointer keeps the snapshot alive until the route returns, even if a publish
    // replaces it meanwhile. Routes get a plain pointer, null only for those that don't need a
    // snapshot; answerTile relies on that and dereferences it unchecked.
    const std::shared_ptr<const GServedSnapshot> snapshot = state.current();
    if (!snapshot && route->needsSnapshot) return unavailable();
    return route->answer(state, request, snapshot.get());
}
