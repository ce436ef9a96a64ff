// The server's time: /snapshots (the kept snapshots, or the one current at a time),
// /s/{id}/... (a kept snapshot's tiles and documents, immutable) and /events (a stream of
// the snapshots as they are served).
#include <algorithm>
#include <cctype>

#include "encoding/json_records.h"
#include "serving/routes.h"
#include "storing/change_feed.h"

namespace {

std::string snapshotJson(const GKeptSnapshot& snapshot) {
    return "{\"id\": " + GJson::quoted(snapshot.id) + ", \"time\": " + GJson::quoted(isoTimeText(snapshot.time)) +
           ", \"jams\": " + std::to_string(snapshot.jams) + "}";
}

// The kept snapshots, newest first; without a history the one served.
std::vector<GKeptSnapshot> keptSnapshots(const GServerState& state, const GServedSnapshot& current) {
    std::vector<GKeptSnapshot> kept;
    if (state.archive) kept = state.archive->list();
    const bool listed = std::any_of(kept.begin(), kept.end(),
                                    [&](const GKeptSnapshot& entry) { return entry.id == current.id; });
    // The served snapshot may be absent from the archive's list, or there may be no archive; it
    // then goes in front, so the result is never empty.
    if (!listed) {
        GKeptSnapshot now;
        now.id = current.id;
        now.time = current.fileTime;
        now.jams = current.jams;
        kept.insert(kept.begin(), now);
    }
    return kept;
}

// True for an empty text, so the caller checks the length as well. The unsigned char keeps isdigit
// defined for bytes above 127.
bool isLowerHex(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Answers one snapshot when the request has an "at", else the whole list. The snapshot must not be
// null: it is read at once.
GHttpResponse answerSnapshots(GServerState& state, const GRequest& request, const GServedSnapshot* snapshot) {
    const std::vector<GKeptSnapshot> kept = keptSnapshots(state, *snapshot);
    const std::string at = request.parameter("at");
    if (!at.empty()) {
        std::int64_t when = 0;
        if (!parseIsoTime(at, when)) return jsonError(400, "the time " + at + " is not ISO 8601");
        const GKeptSnapshot* found = nullptr;
        for (const GKeptSnapshot& entry : kept) {
            // Keeps the latest entry not after the time asked for, whatever the order of the list:
            // with entries at 10:00, 10:05 and 10:10, a request for 10:07 finds 10:05. One before
            // 10:00 finds nothing and gets the 404.
            if (entry.time <= when && (found == nullptr || entry.time > found->time)) found = &entry;
        }
        if (found == nullptr) return jsonError(404, "no snapshot kept at " + at);
        GHttpResponse response = textResponse(200, "application/json", snapshotJson(*found) + "\n");
        response.headers.emplace_back("Cache-Control", "no-cache");
        return response;
    }
    std::string text = "{\"current\": " + GJson::quoted(snapshot->id) +
                       ", \"history\": " + std::to_string(state.archive ? state.archive->span() : 0) +
                       ", \"snapshots\": [";
    for (std::size_t k = 0; k < kept.size(); ++k) text += (k == 0 ? "" : ", ") + snapshotJson(kept[k]);
    text += "]}\n";
    GHttpResponse response = textResponse(200, "application/json", std::string());
    compressibleBody(response, request, text);
    response.headers.emplace_back("Cache-Control", "no-cache");
    response.headers.emplace_back("X-Snapshot", snapshot->id);
    return response;
}

GHttpResponse answerPinned(GServerState& state, const GRequest& request) {
    // The search starts behind the three characters "/s/", which the path must begin with. For an
    // id of 32 digits the slash is at 35, so the id is the 32 characters from 3.
    const std::size_t slash = request.path.find('/', 3);
    const std::string id = request.path.substr(3, slash == std::string::npos ? std::string::npos : slash - 3);
    if (slash == std::string::npos || id.size() != 32 || !isLowerHex(id)) return notFound();
    // A past snapshot not cut yet is cut on a drawing thread.
    bool wouldCut = false;
    // Held until the answer is made, since the calls below get only a bare pointer into it.
    const std::shared_ptr<const GServedSnapshot> snapshot = state.snapshotOf(id, request.mayDraw, &wouldCut);
    if (wouldCut) {
        GHttpResponse later;
        // The daemon takes this status as a sign to suspend the connection and ask again from a
        // drawing thread.
        later.status = GHttpResponse::deferred;
        return later;
    }
    if (!snapshot) return jsonError(404, "snapshot " + id + " is not kept");
    GRequest inner = request;
    // The rest is answered like a path without a pin: "/s/{id}/x" becomes path "/x" and pinned
    // "/s/{id}".
    inner.path = request.path.substr(slash);
    inner.pinned = request.path.substr(0, slash);
    if (GTileKinds::ofDocument(inner.path) != nullptr) return answerTileJson(state, inner, snapshot.get());
    return answerTile(state, inner, snapshot.get());
}

// Opens a stream, works out what the client missed since its last event id, and starts the stream
// with that. A null snapshot is allowed here.
GHttpResponse answerEvents(GServerState& state, const GRequest& request, const GServedSnapshot* snapshot) {
    std::shared_ptr<GEventStream> stream;
    std::string upTo;
    std::vector<std::string> replay;
    // A client without a last event id has missed nothing: it gets neither a replay nor a reload.
    bool found = request.lastEventId.empty();
    {
        // Opened under the lock that publishing takes: every event after upTo reaches the
        // stream, held until the replay before it is queued.
        std::lock_guard<std::mutex> guard(state.lock);
        stream = state.events.open();
        upTo = state.lastSent;
        if (stream && !found && !state.archive) {
            for (const auto& event : state.sentEvents) {
                // Tested before the id is compared, so the named event itself is not repeated:
                // after A, B and C were sent, a client that last saw B gets C alone. An id not in
                // the list leaves found false.
                if (found) replay.push_back(zstdDecompress(event.second, std::string()));
                if (event.first == request.lastEventId) found = true;
            }
        }
    }
    if (!stream) {
        GHttpResponse response = jsonError(503, "too many event streams are open");
        response.headers.emplace_back("Retry-After", "10");
        return response;
    }
    // The history's events are decompressed outside the lock.
    if (!found && state.archive) found = state.archive->eventsAfter(request.lastEventId, upTo, replay);
    std::string first = ": jamtiles events\n\n";
    if (found) {
        for (const std::string& event : replay) first += event;
    } else {
        // The last event id is unknown, so what was missed cannot be replayed; a reload event
        // names the current snapshot instead, or a null id when there is none.
        std::string data = "{\"id\": null}";
        if (snapshot != nullptr) {
            data = "{\"id\": " + GJson::quoted(snapshot->id) +
                   ", \"time\": " + GJson::quoted(isoTimeText(snapshot->fileTime)) + "}";
        }
        first += "event: reload\ndata: " + data + "\n\n";
    }
    // Queues the replay first and then what was held meanwhile, so events keep their order. No
    // connection reads the stream yet, so nothing has to be woken.
    stream->start(first);
    GHttpResponse response;
    response.headers.emplace_back("Content-Type", "text/event-stream");
    response.headers.emplace_back("Cache-Control", "no-cache");
    // nginx passes the stream on as it comes.
    response.headers.emplace_back("X-Accel-Buffering", "no");
    addCors(response);
    // The hub keeps its own reference until the HTTP side releases the stream.
    response.stream = std::move(stream);
    return response;
}
