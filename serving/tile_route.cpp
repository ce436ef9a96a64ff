// The tiles: each kind of the table under the trees' names, drawn on request (or taken
// from the cache) with the batch's bytes.
#include "serving/routes.h"

GHttpResponse answerTile(GServerState& state, const GRequest& request,
                         const GServedSnapshot* served) {
    const GServedSnapshot& snapshot = *served;
    const int grid = state.settings.snapshot.plan.epsg();
    GTilePath path;
    if (!parseTilePath(request.path, grid, path) || path.zoom < snapshot.first ||
        path.zoom > snapshot.last || !insideGrid(path, grid)) {
        return notFound();
    }
    const GTileKind& kind = *path.kind;
    const GTileKind& image = GTileKinds::imageOf(kind);
    GHttpResponse response;
    addCors(response);
    snapshotHeaders(response, state, snapshot, request);
    // Every tile of the cut has its digests: without them, no jam reaches the tile.
    const GTileDigests* digests = snapshot.digests->find(kind.scale, path.zoom, path.x, path.y);
    if (digests == nullptr) {
        response.status = 204;
        return response;
    }
    // The gzip body and the plain one are two representations: each has its own strong
    // validator, and If-None-Match is compared with the one asked for.
    const bool gzip = kind.compressible && request.acceptsGzip;
    const std::uint64_t digest = kind.drawnOnly ? digests->image : digests->data;
    const std::string etag = "\"" + std::string(1, kind.etagLetter) + std::to_string(kind.scale) +
                             hex64(digest) + (gzip ? "-gz" : "") + "\"";
    if (kind.compressible) response.headers.emplace_back("Vary", "Accept-Encoding");
    // The records are cached apart from the image: a request for one makes only that one
    // (records need the image to know whether the tile shows anything).
    GTileKey key{&kind, path.zoom, path.x, path.y};
    if (!request.pinned.empty() && state.current().get() != &snapshot) {
        key.past = (digests->image * 0x9e3779b97f4a7c15ULL) ^ digests->data ^ 1;
        if (key.past == 0) key.past = 1;
    }
    GTileKey imageKey = key;
    imageKey.image = &image;
    if (request.notModified(etag)) {
        response.status = 304;
        response.headers.emplace_back("ETag", etag);
        // A 304 carries the length of the 200's body only where the made tile is at hand;
        // nothing is drawn for it.
        response.tile = state.cache.find(key, digests->image, digests->data);
        if (response.tile && !response.tile->empty) response.tileBody = &fileOf(*response.tile, kind, gzip);
        return response;
    }
    const double lineWidth = snapshot.level(kind.scale, path.zoom)->lineWidth;
    bool hit = false;
    const auto drawCut = [&](const GTile* cut) {
        return cut == nullptr ? GMadeTile() : state.maker.make(image, path.zoom, lineWidth, *cut);
    };
    // The cut tile (at scale 2 a doubled copy) only when the cache has to draw it.
    const auto draw = [&] {
        GTile scratch(0, 0);
        return drawCut(snapshot.find(kind.scale, path.zoom, path.x, path.y, scratch));
    };
    const auto records = [&] {
        bool imageHit = false;
        const GTileCache::Made drawn = state.cache.get(imageKey, digests->image, digests->data,
                                                       GTileCache::Make(draw), imageHit);
        if (drawn->empty) return GMadeTile();
        GTile scratch(0, 0);
        const GTile* cut = snapshot.find(kind.scale, path.zoom, path.x, path.y, scratch);
        return cut == nullptr ? GMadeTile() : state.maker.makeRecords(image, *cut);
    };
    GTileCache::Make make;
    if (request.mayDraw) make = kind.records ? GTileCache::Make(records) : GTileCache::Make(draw);
    response.tile = state.cache.get(key, digests->image, digests->data, make, hit);
    if (!response.tile && !request.mayDraw && request.mayDrawSmall && !kind.records) {
        // Cut only now: a tile the cache holds is answered without it.
        GTile scratch(0, 0);
        const GTile* cut = snapshot.find(kind.scale, path.zoom, path.x, path.y, scratch);
        if (cut == nullptr || state.maker.drawsSmall(image, *cut)) {
            response.tile = state.cache.get(key, digests->image, digests->data,
                                            GTileCache::Make([&] { return drawCut(cut); }), hit,
                                            false);
        }
    }
    if (!response.tile) {
        // Not in the cache, and this thread may not draw: the HTTP side asks again where it may.
        GHttpResponse later;
        later.status = GHttpResponse::deferred;
        return later;
    }
    state.metrics.countCache(hit);
    if (response.tile->empty) {
        // Strokes that touch the tile without covering a pixel enough to show.
        response.status = 204;
        return response;
    }
    response.tileBody = &fileOf(*response.tile, kind, gzip);
    if (gzip) response.headers.emplace_back("Content-Encoding", "gzip");
    response.headers.emplace_back("Content-Type", kind.contentType);
    response.headers.emplace_back("ETag", etag);
    return response;
}
