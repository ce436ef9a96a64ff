// The README's MapLibre GL JS example for a web-grid tree (--grid 3857) served below
// /tiles/, as the browser test loads it. ?lat=&lon=&z= choose the view; ?tilejson=URL
// shows the PNG tiles of that document instead (jamtiles serve's /tiles.json), with a time
// bar when the server keeps a history of snapshots (timebar.js).
(async function () {
  "use strict";
  const parameters = new URLSearchParams(window.location.search);
  const tilejson = parameters.get("tilejson");
  const served = tilejson ? await fetch(tilejson).then((r) => (r.ok ? r.json() : null)).catch(() => null) : null;
  const servedTiles = served && Array.isArray(served.tiles) ? served.tiles[0] : "";
  const suffix = servedTiles ? (/@2x\.png$/.test(servedTiles) ? "@2x" : "")
                             : parameters.get("scale") === "2" ? "@2x" : "";
  const documentUrl = new URL(tilejson || "tiles/tiles.json", window.location.href);
  const feedUrl = served && served["jamtiles:changes"] ? new URL(served["jamtiles:changes"], documentUrl).href : "";
  const timeline = feedUrl ? await jamTimeBar.probe(feedUrl) : null;

  // --- the README example
  // Follows the tree's change feed (tiles.json "jamtiles:changes", written by --changes):
  // each changed tile is refreshed in place, under a URL of its own (see feed.js).
  const live = jamFeed.mapLibreTiles("png", suffix ? 2 : 1);
  if (timeline && timeline.start) live.showSnapshot(timeline.start.id);
  const map = new maplibregl.Map({
    container: "map",
    transformRequest: live.transformRequest,
    center: [parseFloat(parameters.get("lon") || "71.43"), parseFloat(parameters.get("lat") || "51.128")],
    zoom: parseFloat(parameters.get("z") || "13"),
    canvasContextAttributes: { preserveDrawingBuffer: true },
    preserveDrawingBuffer: true,  // MapLibre 4: lets the test read the canvas
    style: {
      version: 8,
      sources: {
        jams: {
          type: "raster",
          tiles: [servedTiles || window.location.origin + "/tiles/{z}/{x}/{y}" + suffix + ".png"],
          // 256 for @2x tiles too: each covers a 256 px tile of its zoom with 512 pixels.
          // (tileSize 512 would make MapLibre ask for the tiles one zoom level up; the
          // browser test uses it, ?tilesize=512, to compare with vector tiles, which
          // MapLibre shows that way.)
          tileSize: parseInt(parameters.get("tilesize") || "256", 10),
          minzoom: 9,
          maxzoom: 17,
        },
      },
      layers: [
        { id: "background", type: "background", paint: { "background-color": "#f4f4f0" } },
        // No fade: a refreshed tile would fade in from transparent (see feed.js).
        { id: "jams", type: "raster", source: "jams", paint: { "raster-fade-duration": 0 } },
      ],
    },
  });
  if (timeline) {
    live.attach(map, "jams");
    window.jamTimeBarState = jamTimeBar.start(timeline, {
      show: (id) => live.showSnapshot(id),
      poll: parseFloat(parameters.get("poll") || "10"),
    });
  } else {
    fetch(documentUrl.href).then((response) => response.json()).then((tiles) => {
      if (!tiles["jamtiles:changes"]) return;
      window.jamFeedState = live.start(map, "jams", {
        feedUrl: new URL(tiles["jamtiles:changes"], documentUrl).href,
        id: tiles["jamtiles:snapshot"],
        time: tiles["jamtiles:time"],
        poll: parseFloat(parameters.get("poll") || "10"),
        label: jamFeed.timeLabel(document.body),
      });
    }).catch(() => {});
  }
  // --- end of the example

  window.jamMap = map;
  map.on("idle", () => { window.jamMapIdle = true; });
  map.on("error", (event) => { window.jamMapError = String(event.error && event.error.message); });
})();
