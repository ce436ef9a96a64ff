// /changes?since=ID: the files whose content differs between a snapshot served before (or
// kept in the history) and the one served now (or until=ID, another kept one), in the change schema of a tree's feed (storing/change_feed.h), or a
// reload for a snapshot no longer kept. Polled conditionally; gzip-compressed for clients
// that take it.
#include <algorithm>
#include <cctype>

#include "serving/routes.h"
#include "storing/change_feed.h"

// Walks both snapshots' digests level by level and pairs the tiles that share x and y. Levels are
// indexed by scale - 1 and then by zoom - first, so first has to be the zoom at which now's levels
// begin. A tile only in old goes to removed; a tile only in now goes to changed, as does one whose
// digest differs. Tiles with equal digests leave no entry.
GChangeLists changesBetween(int grid, const GSnapshotDigests& old, const GSnapshotDigests& now,
                            int first, int last) {
    GChangeLists lists;
    for (int scale = 1; scale <= 2; ++scale) {
        const auto& before = old.levels[scale - 1];
        const auto& after = now.levels[scale - 1];
        for (int zoom = first; zoom <= last; ++zoom) {
            const std::size_t k = static_cast<std::size_t>(zoom - first);
            static const std::vector<GTileDigests> none;
            // Old levels count from old.first, so with firsts of 10 and 8 the same k would mean
            // two different zooms. The old side then counts as empty: the tiles present now are
            // listed as changed and none as removed.
            const auto& a = k < before.size() && old.first == now.first ? before[k] : none;
            const auto& b = k < after.size() ? after[k] : none;
            // At most one of the two may be null; column and row are taken from whichever is
            // there.
            auto note = [&](const GTileDigests* was, const GTileDigests* is) {
                const GTileDigests& t = is != nullptr ? *is : *was;
                for (const GTileKind& kind : tileKindTable) {
                    if (kind.scale != scale || !GTileKinds::onGrid(kind, grid)) continue;
                    const std::size_t key = GTileKinds::feedIndexOf(kind);
                    // Kinds marked drawnOnly compare the image digest and the others the data
                    // digest, so one tile can be listed under some kinds and not under others.
                    const bool differs =
                        was != nullptr && is != nullptr &&
                        (kind.drawnOnly ? was->image != is->image : was->data != is->data);
                    if (is == nullptr) {
                        lists.removed[key].push_back(tileName(grid, zoom, t.x, t.y, kind));
                    } else if (was == nullptr || differs) {
                        lists.changed[key].push_back(tileName(grid, zoom, t.x, t.y, kind));
                    }
                }
            };
            // Merges two lists that must both ascend by (x, y) without repeats. With a = (1,1),
            // (1,3) and b = (1,1), (2,0), the tile (1,1) is compared, (1,3) is removed and (2,0)
            // is new. Out of order, a tile in both lists could be reported as removed and as
            // changed.
            std::size_t i = 0, j = 0;
            while (i < a.size() || j < b.size()) {
                if (j >= b.size() || (i < a.size() && std::make_pair(a[i].x, a[i].y) <
                                                          std::make_pair(b[j].x, b[j].y))) {
                    note(&a[i++], nullptr);
                } else if (i >= a.size() ||
                           std::make_pair(b[j].x, b[j].y) < std::make_pair(a[i].x, a[i].y)) {
                    note(nullptr, &b[j++]);
                } else {
                    note(&a[i++], &b[j++]);
                }
            }
        }
    }
    return lists;
}

namespace {

// Hex digits only, so an id can go into the quoted ETag and the error text without escaping. The
// empty test is needed because all_of is true for an empty string.
bool isSnapshotId(const std::string& text) {
    return !text.empty() && text.size() <= 64 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// /changes?since=A&until=B: between two kept snapshots; the answer never changes.
GHttpResponse changesUntil(GServerState& state, const GRequest& request, const std::string& since,
                           const std::string& until) {
    // Only until is checked here; answerChanges has checked since before it calls.
    if (!isSnapshotId(until)) return textResponse(400, "text/plain; charset=utf-8", "Give until=SNAPSHOT_ID.\n");
    const std::shared_ptr<const GServedSnapshot> to = state.snapshotOf(until);
    if (!to) return jsonError(404, "snapshot " + until + " is not kept");
    const std::string etag = "\"c" + since + "-" + until + (request.acceptsGzip ? "-gz" : "") + "\"";
    const std::shared_ptr<const GSnapshotDigests> old = state.digestsOf(since);
    // Looked up before the 304 below because that answer carries the same lifetime. Two kept
    // snapshots give a fixed answer, cacheable for 365 days; a reload has to be revalidated.
    const char* lifetime = old ? "public, max-age=31536000, immutable" : "no-cache";
    if (request.notModified(etag)) {
        GHttpResponse response;
        response.status = 304;
        response.headers.emplace_back("ETag", etag);
        response.headers.emplace_back("Cache-Control", lifetime);
        response.headers.emplace_back("X-Snapshot", to->id);
        response.headers.emplace_back("Vary", "Accept-Encoding");
        return response;
    }
    const GSnapshotMark mark{to->id, isoTimeText(to->fileTime)};
    const std::string text =
        old ? changeJson(mark, since, changesBetween(state.settings.snapshot.plan.epsg(), *old, *to->digests, to->first, to->last)) + "\n"
            : reloadJson(mark, since) + "\n";
    GHttpResponse response = textResponse(200, "application/json", std::string());
    compressibleBody(response, request, text);
    response.headers.emplace_back("Cache-Control", lifetime);
    response.headers.emplace_back("X-Snapshot", to->id);
    response.headers.emplace_back("ETag", etag);
    return response;
}

}  // namespace

// The caller must pass a served snapshot that is not null, as it is dereferenced at once. An empty
// until means a comparison with that snapshot.
GHttpResponse answerChanges(GServerState& state, const GRequest& request,
                            const GServedSnapshot* served) {
    const GServedSnapshot& snapshot = *served;
    const std::string since = request.parameter("since");
    if (!isSnapshotId(since)) {
        return textResponse(400, "text/plain; charset=utf-8", "Give since=SNAPSHOT_ID.\n");
    }
    const std::string until = request.parameter("until");
    if (!until.empty()) return changesUntil(state, request, since, until);
    // The answer for one since changes only with the snapshot: clients poll conditionally.
    // The gzip body has a validator of its own.
    const std::string etag = "\"c" + snapshot.id + (request.acceptsGzip ? "-gz" : "") + "\"";
    // Tested before the digests are fetched, so a poll that finds nothing new costs no lookup and
    // no comparison.
    if (request.notModified(etag)) {
        GHttpResponse response;
        response.status = 304;
        response.headers.emplace_back("ETag", etag);
        response.headers.emplace_back("Cache-Control", "no-cache");
        response.headers.emplace_back("X-Snapshot", snapshot.id);
        response.headers.emplace_back("Vary", "Accept-Encoding");
        return response;
    }
    // The last few from their digests; older ones of the history from their cut.
    const std::shared_ptr<const GSnapshotDigests> old = state.digestsOf(since);
    const GSnapshotMark mark{snapshot.id, isoTimeText(snapshot.fileTime)};
    const std::string text = old ? changeJson(mark, since,
                                              changesBetween(state.settings.snapshot.plan.epsg(), *old, *snapshot.digests,
                                                             snapshot.first, snapshot.last)) +
                                       "\n"
                                 : reloadJson(mark, since) + "\n";
    GHttpResponse response = textResponse(200, "application/json", std::string());
    compressibleBody(response, request, text);
    // The same URL answers differently once another snapshot is served, so caches must revalidate
    // it each time, unlike an answer with until.
    response.headers.emplace_back("Cache-Control", "no-cache");
    response.headers.emplace_back("X-Snapshot", snapshot.id);
    response.headers.emplace_back("ETag", etag);
    return response;
}
