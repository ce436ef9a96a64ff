// The TileJSON document of each image kind (encoding/tile_kinds.h: /tiles.json and
// /tiles@2x.json of the PNG tiles, /vector.json of the vector tiles on the web grid), with
// absolute URLs under the server's base.
#include <algorithm>

#include "serving/routes.h"
#include "storing/change_feed.h"
#include "storing/tilejson.h"

GHttpResponse answerTileJson(GServerState& state, const GRequest& request,
                             const GServedSnapshot* served) {
    const GServedSnapshot& snapshot = *served;
    const GTileKind* image = GTileKinds::ofDocument(request.path);
    if (image == nullptr || !GTileKinds::onGrid(*image, state.settings.snapshot.plan.epsg())) {
        return notFound();
    }
    GTileSet tileSet;
    tileSet.grid = state.settings.snapshot.plan.epsg();
    tileSet.scale = image->scale;
    tileSet.minZoom = std::min(snapshot.first, snapshot.last);
    tileSet.maxZoom = std::max(snapshot.first, snapshot.last);
    tileSet.attribution = state.settings.snapshot.plan.attribution;
    const GDrawingPlan& drawing = state.settings.snapshot.plan.drawing;
    tileSet.drivingSide = drawing.side;
    tileSet.leftHandRegions.assign(drawing.leftHandRegions.begin(), drawing.leftHandRegions.end());
    if (drawing.hasStyle) tileSet.styleJson = styleLegendJson(drawing.style);
    tileSet.hasBounds = !snapshot.bounds.empty;
    tileSet.west = snapshot.bounds.west;
    tileSet.south = snapshot.bounds.south;
    tileSet.east = snapshot.bounds.east;
    tileSet.north = snapshot.bounds.north;
    // An encoding of geometry, not pixels: the document lists its vector layers.
    tileSet.vectorTiles =
        !state.maker.encodingOf(*image).encodesPixels();
    tileSet.tileBase = baseUrl(state, request) + request.pinned + "/";
    tileSet.snapshotId = snapshot.id;
    tileSet.snapshotTime = isoTimeText(snapshot.fileTime);
    tileSet.changesUrl = baseUrl(state, request) + "/changes";
    GHttpResponse response = textResponse(200, "application/json", tileSetJsonText(tileSet));
    snapshotHeaders(response, state, snapshot, request);
    return response;
}
