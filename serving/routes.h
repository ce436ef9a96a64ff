// The tile server's routes, registered in one place (routes.cpp): each names its paths,
// the label it is counted under, whether it needs a snapshot served (before the first it
// answers 503), and its handler. A handler takes the parsed request and the server's state
// and gives the whole response; each lives in a file of its own.
#pragma once

#include <string>
#include <vector>

#include "serving/http_request.h"
#include "serving/server_state.h"
#include "storing/change_feed.h"

// The snapshot is nullptr before the first one is served (only for routes that take that).
using GRouteHandler = GHttpResponse (*)(GServerState& state, const GRequest& request,
                                        const GServedSnapshot* snapshot);

struct GRoute {
    const char* label;  // in the counters; nullptr: a tile's kind name
    bool (*matches)(const std::string& path);
    bool needsSnapshot;
    GRouteHandler answer;
};

const std::vector<GRoute>& routes();
// The route of a path, nullptr when none takes it (404).
const GRoute* routeOf(const std::string& path);
// The label a request to path is counted under: its route's (a tile's kind name), or
// "other".
std::string labelOf(const std::string& path);
// Every label, in the order the counters list them: the tile kinds', the routes', "other".
const std::vector<std::string>& routeLabels();

// Per feed key, the names whose content differs between two snapshots' digests over the
// levels first..last, and those that exist no more.
GChangeLists changesBetween(int grid, const GSnapshotDigests& old, const GSnapshotDigests& now,
                            int first, int last);

// The handlers.
GHttpResponse answerTile(GServerState& state, const GRequest& request, const GServedSnapshot* snapshot);
GHttpResponse answerTileJson(GServerState& state, const GRequest& request, const GServedSnapshot* snapshot);
GHttpResponse answerSnapshotState(GServerState& state, const GRequest& request, const GServedSnapshot* snapshot);
GHttpResponse answerChanges(GServerState& state, const GRequest& request, const GServedSnapshot* snapshot);
GHttpResponse answerHealth(GServerState& state, const GRequest& request, const GServedSnapshot* snapshot);
GHttpResponse answerSnapshots(GServerState& state, const GRequest& request, const GServedSnapshot* snapshot);
GHttpResponse answerEvents(GServerState& state, const GRequest& request, const GServedSnapshot* snapshot);
// /s/{id}/...: the tile routes and TileJSON documents of a kept snapshot.
GHttpResponse answerPinned(GServerState& state, const GRequest& request);
GHttpResponse answerMetrics(GServerState& state, const GRequest& request, const GServedSnapshot* snapshot);
