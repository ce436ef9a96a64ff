// Shows a vector-tile tree (jamtiles --tiles mvt, served below /tiles/) with MapLibre GL JS
// and style.json, and the record of the jam under the pointer, read from the vector tile
// itself. ?lat=&lon=&z= choose the view; ?archive=URL shows a PMTiles archive of vector
// tiles instead, read by range requests through the pmtiles package's protocol; ?tilejson=URL
// the vector tiles of that TileJSON document (jamtiles serve's /vector.json). A document
// that names a change feed is followed (feed.js; ?poll=, ?stale= in seconds), or, when it
// is a tile server that keeps a history of snapshots, shown with a time bar (timebar.js).
(async function () {
  "use strict";
  const parameters = new URLSearchParams(window.location.search);
  const style = await (await fetch("style.json")).json();
  // MapLibre wants absolute tile URLs.
  const base = new URL(".", window.location.href).href;
  style.sources.jams.tiles = style.sources.jams.tiles.map((url) => base + url);
  const archive = parameters.get("archive");
  // The tree's style colours the classes and draws the legend (an archive's metadata has
  // it too, read by the pmtiles protocol below).
  let tileSet = null;
  const tilejson = parameters.get("tilejson");
  if (tilejson) {
    delete style.sources.jams.tiles;
    style.sources.jams.url = new URL(tilejson, window.location.href).href;
  }
  if (!archive) {
    try {
      const response = await fetch(tilejson || "tiles/tiles.json");
      tileSet = response.ok ? await response.json() : null;
    } catch (error) {
      tileSet = null;
    }
  }
  if (archive) {
    const protocol = new pmtiles.Protocol();
    maplibregl.addProtocol("pmtiles", protocol.tile);
    delete style.sources.jams.tiles;
    style.sources.jams.url = "pmtiles://" + new URL(archive, window.location.href).href;
  }

  if (archive) {
    const metadata = await new pmtiles.PMTiles(new URL(archive, window.location.href).href).getMetadata();
    tileSet = metadata;
  }
  const legendStyle = jamLegend.styleOf(tileSet);
  for (const layer of style.layers) {
    for (const property of ["fill-color", "line-color"]) {
      const value = layer.paint && layer.paint[property];
      if (Array.isArray(value) && value[0] === "match") layer.paint[property] = jamLegend.colorByClass(legendStyle);
    }
  }
  jamLegend.draw(document.getElementById("legend"), legendStyle);
  window.jamLegendStyle = legendStyle;

  // Tiles refreshed one by one as the change feed names them (feed.js).
  const live = jamFeed.mapLibreTiles("mvt", 1);
  const documentUrl = new URL(tilejson || "tiles/tiles.json", window.location.href);
  const feedUrl = tileSet && tileSet["jamtiles:changes"] ? new URL(tileSet["jamtiles:changes"], documentUrl).href : "";
  const timeline = tilejson && feedUrl ? await jamTimeBar.probe(feedUrl) : null;
  if (timeline && timeline.start) live.showSnapshot(timeline.start.id);
  const map = new maplibregl.Map({
    container: "map",
    transformRequest: live.transformRequest,
    center: [parseFloat(parameters.get("lon") || "71.43"), parseFloat(parameters.get("lat") || "51.128")],
    zoom: parseFloat(parameters.get("z") || "13"),
    canvasContextAttributes: { preserveDrawingBuffer: true },
    preserveDrawingBuffer: true,  // lets the test read the canvas
    style,
  });

  const info = document.getElementById("info");
  const position = document.getElementById("position");
  map.on("mousemove", (event) => {
    position.textContent = "zoom " + map.getZoom().toFixed(1) + "  " +
      event.lngLat.lat.toFixed(5) + ", " + event.lngLat.lng.toFixed(5);
    // A few pixels around the pointer, as the PNG viewer's hit-test allows.
    const box = [[event.point.x - 4, event.point.y - 4], [event.point.x + 4, event.point.y + 4]];
    const features = map.queryRenderedFeatures(box, { layers: ["jams"] });
    if (!features.length) {
      info.textContent = "Point at a jam line.";
      return;
    }
    const values = features[0].properties;
    const table = document.createElement("table");
    for (const key of ["speed", "maxSpeed", "class", "color", "region", "from", "to", "id"]) {
      const row = table.insertRow();
      row.insertCell().textContent = key;
      row.insertCell().textContent = values[key] === undefined ? "" : values[key];
    }
    info.replaceChildren(table);
  });

  // The change feed the document names (a tree's changes.json, jamtiles serve's /changes).
  let feed = null;
  if (timeline) {
    live.attach(map, "jams");
    window.jamTimeBarState = jamTimeBar.start(timeline, {
      show: (id) => live.showSnapshot(id),
      poll: jamFeed.timing(parameters).poll,
    });
  } else if (feedUrl) {
    feed = live.start(map, "jams", Object.assign(jamFeed.timing(parameters), {
      feedUrl,
      id: tileSet["jamtiles:snapshot"],
      time: tileSet["jamtiles:time"],
      label: jamFeed.timeLabel(document.body),
    }));
  }
  window.jamFeedState = feed;
  window.jamMap = map;
  map.on("idle", () => { window.jamMapIdle = true; });
  map.on("error", (event) => { window.jamMapError = String(event.error && event.error.message); });
})();
