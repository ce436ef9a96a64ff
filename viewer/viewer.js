// Shows a jamtiles output tree on a Leaflet map and the tile JSON record of the jam under
// the pointer. Tiles are served below /tiles/: the default grid's /tiles/Z/COLUMN_ROW.png
// and .js, or, when the tree's tiles.json says "xyz", the web grid's /tiles/Z/X/Y.png.
// With ?archive=URL (or "archive" in config.json) the tiles come from a PMTiles archive
// over HTTP range requests instead, and the records from the archive its metadata names.
// With ?tilejson=URL the tiles and records come from the URLs of that TileJSON document
// (a tile server's /tiles.json, jamtiles serve's among them). When the document names a
// change feed ("jamtiles:changes"), the map follows it (feed.js): ?poll=SECONDS (default
// 10) and ?stale=SECONDS (default 180) set its pace. A tile server that keeps a history of
// snapshots gets a time bar instead (timebar.js): its tiles then come from /s/{id}/.
(async function () {
  "use strict";

  const MIN_ZOOM = 9;
  const MAX_ZOOM = 17;
  const TILE = 256;

  async function fetchJson(url) {
    try {
      const response = await fetch(url);
      return response.ok ? await response.json() : null;
    } catch (error) {
      return null;
    }
  }
  const config = (await fetchJson("config.json")) || {};
  const parameters = new URLSearchParams(window.location.search);
  const archiveUrl = parameters.get("archive") || config.archive || "";
  let archive = null;  // the images and the records of a PMTiles archive
  let tileSet = {};
  if (archiveUrl) {
    const images = new pmtiles.PMTiles(new URL(archiveUrl, window.location.href).href);
    const metadata = await images.getMetadata();
    if (metadata.format === "pbf") {
      // Vector tiles: MapLibre draws them.
      window.location.replace("vector.html" + window.location.search);
      return;
    }
    const recordsUrl = new URL(metadata["jamtiles:records"], new URL(archiveUrl, window.location.href));
    archive = { images, records: new pmtiles.PMTiles(recordsUrl.href) };
    tileSet = { scheme: "xyz", tiles: [metadata["jamtiles:tile_size"] === 512 ? "@2x.png" : ".png"] };
  } else if (parameters.get("tilejson")) {
    tileSet = (await fetchJson(parameters.get("tilejson"))) || {};
  } else {
    tileSet = (await fetchJson("tiles/tiles.json")) || {};
  }
  // Where a tile's image and records are: the document's absolute templates, or the tree.
  const documentUrl = parameters.get("tilejson") && tileSet.tiles && tileSet["jamtiles:json"]
    ? { image: tileSet.tiles[0], records: tileSet["jamtiles:json"][0] } : null;
  function fromTemplate(template, key) {
    const [z, x, y] = key.split("/");
    return template.replace("{z}", z).replace("{x}", x).replace("{y}", y);
  }
  if (tileSet.tiles && /\.mvt$/.test(tileSet.tiles[0])) {
    // A vector-tile tree: MapLibre draws it.
    window.location.replace("vector.html" + window.location.search);
    return;
  }

  // The two grids: how Leaflet's tile (x, y, z) is named and how a record's points map to
  // the tile's CSS pixels.
  const web = tileSet.scheme === "xyz";
  const suffix = (tileSet.tiles && /@2x\.png$/.test(tileSet.tiles[0])) ? "@2x" : "";
  const density = suffix ? 2 : 1;  // tile pixels per CSS pixel
  const grid = web ? {
    crs: L.CRS.EPSG3857,
    name: (x, y, z) => ({ key: z + "/" + x + "/" + y, label: z + "/" + x + "/" + y, x, y }),
    // Hundredths of a tile pixel, y from the north edge.
    pixelOf: (cx, cy) => [cx / 100 / density, cy / 100 / density],
    leafletTile: (x, y) => ({ x, y }),
  } : {
    crs: L.CRS.EPSG3395,
    // Leaflet counts tile x from the antimeridian and y from the north; the default grid
    // counts columns from longitude 0 and rows northward from the equator.
    name(x, y, z) {
      const half = Math.pow(2, z - 1);
      const column = x - half, row = half - 1 - y;
      return { key: z + "/" + column + "_" + row, label: z + "/" + column + "_" + row, x: column, y: row };
    },
    // Hundredths of a pixel, y based on 255: pixel y = y / 100 + 1.
    pixelOf: (cx, cy) => [cx / 100 / density, (cy / 100 + 1) / density],
    leafletTile(column, row, z) {
      const half = Math.pow(2, z - 1);
      return { x: column + half, y: half - 1 - row };
    },
  };

  const start = {
    lat: parseFloat(parameters.get("lat") || "51.128"),
    lon: parseFloat(parameters.get("lon") || "71.43"),
    zoom: Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, parseInt(parameters.get("z") || "13", 10))),
  };

  const map = L.map("map", {
    crs: grid.crs,
    minZoom: MIN_ZOOM,
    maxZoom: MAX_ZOOM,
    zoomControl: true,
  }).setView([start.lat, start.lon], start.zoom);

  if (web && config.basemap) {
    L.tileLayer(config.basemap, { minZoom: MIN_ZOOM, maxZoom: MAX_ZOOM, zIndex: 0 }).addTo(map);
  }

  // A plain coordinate grid labelled with tile names (there is no base map offline).
  const Grid = L.GridLayer.extend({
    createTile(coords) {
      const tile = document.createElement("canvas");
      tile.width = tile.height = TILE;
      const context = tile.getContext("2d");
      context.strokeStyle = "#d8d8d0";
      context.strokeRect(0.5, 0.5, TILE, TILE);
      context.fillStyle = "#a0a098";
      context.font = "10px sans-serif";
      context.fillText(grid.name(coords.x, coords.y, coords.z).label, 4, 12);
      return tile;
    },
  });
  new Grid({ minZoom: MIN_ZOOM, maxZoom: MAX_ZOOM, zIndex: 1 }).addTo(map);

  // A tile's files: the document's templates or the tree's names; a tile changed since the
  // page opened carries the snapshot of its change (the feed's, see below), so that no
  // HTTP cache answers with its old bytes.
  const versions = new Map();  // tile key -> snapshot id
  let baseVersion = "";        // after a reload: every tile's
  function versioned(url, key) {
    const version = versions.get(key) || baseVersion;
    return version ? url + (url.includes("?") ? "&" : "?") + "v=" + version : url;
  }
  // The server's history, when it keeps one: the time bar picks the snapshot shown, whose
  // tiles have URLs of their own that never change their bytes.
  const feedUrl = !archive && tileSet["jamtiles:changes"]
    ? new URL(tileSet["jamtiles:changes"],
              new URL(parameters.get("tilejson") || "tiles/tiles.json", window.location.href)).href
    : "";
  const timeline = documentUrl && feedUrl ? await jamTimeBar.probe(feedUrl) : null;
  let snapshotId = timeline && timeline.start ? timeline.start.id : "";  // "": the current one
  function imageUrl(key) {
    if (snapshotId) return fromTemplate(jamTimeBar.atSnapshot(documentUrl.image, snapshotId), key);
    return versioned(documentUrl ? fromTemplate(documentUrl.image, key)
                                 : "tiles/" + key + suffix + ".png", key);
  }
  function recordsUrl(key) {
    if (snapshotId) return fromTemplate(jamTimeBar.atSnapshot(documentUrl.records, snapshotId), key);
    return versioned(documentUrl ? fromTemplate(documentUrl.records, key)
                                 : "tiles/" + key + suffix + ".js", key);
  }

  // Each tile is a box that holds its image, so that a refreshed image can replace the old
  // one inside it once it has arrived and decoded, without Leaflet taking the tile away
  // (and fading it in again) as it does when it loads a tile anew.
  const shown = new Map();  // tile key -> the boxes that show it (one per zoom kept)
  // A document's tiles may be on another origin (a tile server): read with CORS, which our
  // server and nginx site allow, so that the images can be compared and redrawn on a canvas.
  const crossOrigin = documentUrl ? "anonymous" : null;
  function fill(box, image) {
    image.className = "jam-image";
    image.alt = "";
    image.style.visibility = image.naturalWidth ? "" : "hidden";  // no jam: nothing
    box.replaceChildren(image);
  }
  const JamTiles = L.GridLayer.extend({
    createTile(coords, done) {
      const key = grid.name(coords.x, coords.y, coords.z).key;
      const box = document.createElement("div");
      box.dataset.key = key;
      const image = new Image();
      if (crossOrigin) image.crossOrigin = crossOrigin;
      // Tiles without jams do not exist (204 or 404): an empty box, no broken image.
      const url = imageUrl(key);
      box.dataset.src = url;
      image.onload = image.onerror = () => {
        image.onload = image.onerror = null;
        if (box.dataset.src === url) fill(box, image);  // else a newer image is on its way
        done(null, box);
      };
      image.src = url;
      if (!shown.has(key)) shown.set(key, new Set());
      shown.get(key).add(box);
      return box;
    },
  });
  const layerOptions = { minZoom: MIN_ZOOM, maxZoom: MAX_ZOOM, zIndex: 2, errorTileUrl: "" };
  const jams = archive ? pmtiles.leafletRasterLayer(archive.images, layerOptions)
                       : new JamTiles(layerOptions);
  if (archive) {
    // Tiles without jams do not exist: hide the broken-image icon instead of showing it.
    jams.on("tileerror", (event) => { event.tile.style.visibility = "hidden"; });
  } else {
    jams.on("tileunload", (event) => {
      const boxes = shown.get(event.tile.dataset.key);
      if (boxes) boxes.delete(event.tile);
    });
  }
  jams.addTo(map);

  // --- legend: the tree's style (tiles.json "jamtiles:style"), or the built-in legend
  const legendStyle = jamLegend.styleOf(tileSet);
  jamLegend.draw(document.getElementById("legend"), legendStyle);

  // --- zoom switcher
  const zooms = document.getElementById("zooms");
  for (let z = MIN_ZOOM; z <= MAX_ZOOM; z++) {
    const button = document.createElement("button");
    button.textContent = z;
    button.dataset.zoom = z;
    button.addEventListener("click", () => map.setZoom(z));
    zooms.appendChild(button);
  }
  function markZoom() {
    for (const button of zooms.children) {
      button.classList.toggle("current", Number(button.dataset.zoom) === map.getZoom());
    }
  }
  map.on("zoomend", markZoom);
  markZoom();

  // --- hover information from the tile JSON
  const records = new Map();  // tile key -> Promise of the record list (or [])
  function tileRecords(key) {
    if (!records.has(key)) {
      const [z, x, y] = key.split("/").map(Number);
      const text = archive
        ? archive.records.getZxy(z, x, y)
          .then((found) => (found ? new TextDecoder().decode(found.data) : "[]"))
        : fetch(recordsUrl(key)).then((response) => (response.ok ? response.text() : "[]"));
      records.set(key, text
        .then((text) => { try { return JSON.parse(text); } catch (error) { return []; } })
        .catch(() => []));
    }
    return records.get(key);
  }

  function distanceToSegment(px, py, ax, ay, bx, by) {
    const dx = bx - ax;
    const dy = by - ay;
    const length = dx * dx + dy * dy;
    let t = length === 0 ? 0 : ((px - ax) * dx + (py - ay) * dy) / length;
    t = Math.max(0, Math.min(1, t));
    return Math.hypot(px - (ax + t * dx), py - (ay + t * dy));
  }

  // The record whose line passes nearest the pointer, within a few pixels.
  function recordAt(list, px, py) {
    let best = null;
    let bestDistance = 4;
    for (const record of list) {
      if (!Array.isArray(record)) continue;
      const points = record.slice(1);  // x1, y1, x2, y2, ...
      for (let k = 0; k + 1 < points.length; k += 2) {
        const [ax, ay] = grid.pixelOf(points[k], points[k + 1]);
        const last = k + 3 >= points.length;
        const [bx, by] = last ? [ax, ay] : grid.pixelOf(points[k + 2], points[k + 3]);
        if (last && k > 0) break;  // the final point ended the previous segment
        const distance = distanceToSegment(px, py, ax, ay, bx, by);
        if (distance < bestDistance) {
          bestDistance = distance;
          best = record;
        }
      }
    }
    return best;
  }

  function attributes(record) {
    const values = {};
    const list = record[0];
    for (let k = 0; k + 1 < list.length; k += 2) values[list[k]] = list[k + 1];
    return values;
  }

  const info = document.getElementById("info");
  const position = document.getElementById("position");
  function show(record) {
    if (!record) {
      info.textContent = "Point at a jam line.";
      return;
    }
    const values = attributes(record);
    const table = document.createElement("table");
    for (const key of ["speed", "maxSpeed", "region", "from", "to", "ogc_fid"]) {
      const row = table.insertRow();
      row.insertCell().textContent = key;
      row.insertCell().textContent = values[key] === undefined ? "" : values[key];
    }
    info.replaceChildren(table);
  }

  let pending = 0;
  map.on("mousemove", (event) => {
    const z = map.getZoom();
    const point = map.project(event.latlng, z);
    const x = Math.floor(point.x / TILE);
    const y = Math.floor(point.y / TILE);
    const name = grid.name(x, y, z);
    const px = point.x - x * TILE;
    const py = point.y - y * TILE;
    position.textContent = "tile " + name.label + "  pixel " + px.toFixed(1) + ", " +
      py.toFixed(1);
    const ticket = ++pending;
    tileRecords(name.key).then((list) => {
      if (ticket === pending) show(recordAt(list, px, py));
    });
  });

  // --- following the change feed (tiles.json "jamtiles:changes": a tree's changes.json or
  // jamtiles serve's /changes): each new snapshot's changed images are fetched, decoded and
  // swapped in tile by tile, the changed records replace the old ones once they arrived.
  let feed = null;
  function refreshImage(key) {
    const boxes = [...(shown.get(key) || [])];
    if (!boxes.length) return Promise.resolve();
    const url = imageUrl(key);
    return Promise.all(boxes.map((box) => new Promise((resolve) => {
      const image = new Image();
      if (crossOrigin) image.crossOrigin = crossOrigin;
      box.dataset.src = url;
      // Only the newest image asked for a box goes in.
      const put = () => { if (box.dataset.src === url) fill(box, image); resolve(); };
      image.onload = () => { image.decode().catch(() => {}).then(put); };
      image.onerror = put;  // removed: no jam any more
      image.src = url;
    })));
  }
  function refreshRecords(key, removed) {
    if (!records.has(key)) return Promise.resolve();
    if (removed) {
      records.set(key, Promise.resolve([]));
      return Promise.resolve();
    }
    return fetch(recordsUrl(key))
      .then((response) => (response.ok ? response.json() : []))
      .catch(() => [])
      .then((list) => { records.set(key, Promise.resolve(list)); });
  }
  function applyChange(change) {
    const work = [];
    const names = [...[...change.changed].map((n) => [n, false]),
                   ...[...change.removed].map((n) => [n, true])];
    for (const [name, removed] of names) {
      const parsed = jamFeed.parseName(name);
      if (!parsed || parsed.scale !== density || (parsed.kind !== "png" && parsed.kind !== "js")) continue;
      versions.set(parsed.key, change.id);
      work.push(parsed.kind === "png" ? refreshImage(parsed.key) : refreshRecords(parsed.key, removed));
    }
    return Promise.all(work);
  }
  function reloadAll(change) {
    versions.clear();
    baseVersion = change.id;
    const keys = [...shown.keys()];
    return Promise.all([...keys.map(refreshImage), ...keys.map((key) => refreshRecords(key, false))]);
  }
  // The time bar: every tile of the map swapped to the snapshot chosen, each image in place
  // of the old one once it has arrived.
  let timeBar = null;
  function showSnapshot(id) {
    snapshotId = id;
    versions.clear();
    baseVersion = "";
    const keys = [...shown.keys()];
    return Promise.all([...keys.map(refreshImage), ...keys.map((key) => refreshRecords(key, false))]);
  }
  if (timeline) {
    timeBar = jamTimeBar.start(timeline, { show: showSnapshot, poll: jamFeed.timing(parameters).poll });
  } else if (feedUrl) {
    feed = jamFeed.follow(Object.assign(jamFeed.timing(parameters), {
      feedUrl,
      id: tileSet["jamtiles:snapshot"],
      time: tileSet["jamtiles:time"],
      label: jamFeed.timeLabel(document.getElementById("map")),
      onChange: applyChange,
      onReload: reloadAll,
    }));
  }

  // For tests and scripts: where a CSS pixel of a tile (named as in the tree) of the
  // current zoom is in the map container.
  window.jamLegendStyle = legendStyle;
  window.jamViewer = {
    map,
    web,
    archive: Boolean(archive),
    feed,
    timeBar,
    tilePixelToContainer(column, row, px, py) {
      const z = map.getZoom();
      const tile = grid.leafletTile(column, row, z);
      return map.latLngToContainerPoint(map.unproject([tile.x * TILE + px, tile.y * TILE + py], z));
    },
  };
})();
