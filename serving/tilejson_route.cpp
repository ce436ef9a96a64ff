// The TileJSON documents: /tiles.json and /tiles@2x.json of the PNG tiles, /vector.json of
// the vector tiles (web grid), with absolute URLs under the server's base.
#include <algorithm>

#include "serving/routes.h"
#include "storing/change_feed.h"
#include "storing/tilejson.h"

GHttpResponse answerTileJson(GServerState& state, const GRequest& request,
                             const GServedSnapshot* served) {
    const GServedSnapshot& snapshot = *served;
    const bool vector = request.path == "/vector.json";
    const GTileKind* image = GTileKinds::image(vector ? "mvt" : "png",
                                               request.path == "/tiles@2x.json" ? 2 : 1);
    if (image == nullptr || !GTileKinds::onGrid(*image, state.settings.snapshot.grid)) {
        return notFound();
    }
    GTileSet tileSet;
    tileSet.grid = state.settings.snapshot.grid;
    tileSet.scale = image->scale;
    tileSet.minZoom = std::min(snapshot.first, snapshot.last);
    tileSet.maxZoom = std::max(snapshot.first, snapshot.last);
    tileSet.attribution = state.settings.attribution;
    tileSet.hasBounds = !snapshot.bounds.empty;
    tileSet.west = snapshot.bounds.west;
    tileSet.south = snapshot.bounds.south;
    tileSet.east = snapshot.bounds.east;
    tileSet.north = snapshot.bounds.north;
    tileSet.vectorTiles = vector;
    tileSet.tileBase = baseUrl(state, request) + "/";
    tileSet.snapshotId = snapshot.id;
    tileSet.snapshotTime = isoTimeText(snapshot.fileTime);
    tileSet.changesUrl = baseUrl(state, request) + "/changes";
    GHttpResponse response = textResponse(200, "application/json", tileSetJsonText(tileSet));
    cacheHeaders(response, state, snapshot);
    return response;
}
