// /snapshot: the snapshot served (its id, time, load, jams and tiles per level) and the
// last load's failure; /healthz: whether a snapshot is served.
#include "serving/routes.h"

#include "storing/change_feed.h"
#include "encoding/json_records.h"
#include "storing/tilejson.h"

#include <algorithm>
#include <cmath>

// Writes the JSON by hand, member by member: the facts of the snapshot when one is served, a null
// id otherwise, then the error in either case. The caller's pointer must stay valid for the whole
// call.
GHttpResponse answerSnapshotState(GServerState& state, const GRequest&,
                                  const GServedSnapshot* snapshot) {
    double errorAt = 0;
    const std::string error = state.lastFailure(errorAt);
    std::string text = "{\n";
    if (snapshot != nullptr) {
        text += "  \"id\": " + GJson::quoted(snapshot->id) + ",\n";
        text += "  \"time\": " + GJson::quoted(isoTimeText(snapshot->fileTime)) + ",\n";
        text += "  \"loaded\": " + GJson::quoted(isoTime(snapshot->loadedAt)) + ",\n";
        text += "  \"load_seconds\": " + numberText(snapshot->loadSeconds) + ",\n";
        text += "  \"jams\": " + std::to_string(snapshot->jams) + ",\n";
        // Both scales list the same levels, as an object from zoom to tile count: with first 5 and
        // last 7 the keys are 5, 6 and 7, and a comma precedes each but the first.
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
    // Written in both branches, which is why every member above can end with a comma.
    text += "  \"error\": " + (error.empty() ? std::string("null") : GJson::quoted(error));
    if (!error.empty()) text += ",\n  \"error_time\": " + GJson::quoted(isoTime(errorAt));
    text += "\n}\n";
    // Without a snapshot the status is 503, yet the body still carries the last error.
    GHttpResponse response = textResponse(snapshot != nullptr ? 200 : 503, "application/json", text);
    response.headers.emplace_back("Cache-Control", "no-cache");
    return response;
}

GHttpResponse answerHealth(GServerState& state, const GRequest&, const GServedSnapshot* snapshot) {
    if (snapshot == nullptr) return unavailable();
    // Unhealthy once the feed gave nothing new for three intervals: the server may no
    // longer follow it, or the feed stopped.
    const long age = std::lround(std::max(0.0, wallSeconds() - state.followedAt.load()));
    // With an interval of 60 the bound is 180: an age of 180.4 seconds was rounded to 180 and
    // still passes, 181 is stale. A clock set back gives age 0, not a negative one.
    const long bound = 3L * state.settings.interval;
    const bool stale = age > bound;
    GHttpResponse response = textResponse(
        stale ? 503 : 200, "text/plain; charset=utf-8",
        (stale ? "stale: snapshot age " : "ok: snapshot age ") + std::to_string(age) + " s" +
            (stale ? ", past " + std::to_string(bound) + " s" : "") + "\n");
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}
