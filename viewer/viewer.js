// Shows a jamtiles output tree on a Leaflet map and the tile JSON record of the jam under
// the pointer. Tiles are served below /tiles/ as /tiles/Z/COLUMN_ROW.png and .js.
(function () {
  "use strict";

  const MIN_ZOOM = 9;
  const MAX_ZOOM = 17;
  const TILE = 256;

  // Leaflet counts tile x from the antimeridian and y from the north; jamtiles counts
  // columns from longitude 0 and rows northward from the equator.
  function jamTileName(x, y, z) {
    const half = Math.pow(2, z - 1);
    return { column: x - half, row: half - 1 - y };
  }

  const parameters = new URLSearchParams(window.location.search);
  const start = {
    lat: parseFloat(parameters.get("lat") || "51.128"),
    lon: parseFloat(parameters.get("lon") || "71.43"),
    zoom: Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, parseInt(parameters.get("z") || "13", 10))),
  };

  const map = L.map("map", {
    crs: L.CRS.EPSG3395,
    minZoom: MIN_ZOOM,
    maxZoom: MAX_ZOOM,
    zoomControl: true,
  }).setView([start.lat, start.lon], start.zoom);

  // A plain coordinate grid: there is no base map offline.
  const Grid = L.GridLayer.extend({
    createTile(coords) {
      const tile = document.createElement("canvas");
      tile.width = tile.height = TILE;
      const context = tile.getContext("2d");
      context.strokeStyle = "#d8d8d0";
      context.strokeRect(0.5, 0.5, TILE, TILE);
      const name = jamTileName(coords.x, coords.y, coords.z);
      context.fillStyle = "#a0a098";
      context.font = "10px sans-serif";
      context.fillText(coords.z + "/" + name.column + "_" + name.row, 4, 12);
      return tile;
    },
  });
  new Grid({ minZoom: MIN_ZOOM, maxZoom: MAX_ZOOM, zIndex: 1 }).addTo(map);

  const JamTiles = L.TileLayer.extend({
    getTileUrl(coords) {
      const name = jamTileName(coords.x, coords.y, coords.z);
      return "tiles/" + coords.z + "/" + name.column + "_" + name.row + ".png";
    },
  });
  const jams = new JamTiles("", {
    minZoom: MIN_ZOOM,
    maxZoom: MAX_ZOOM,
    zIndex: 2,
    errorTileUrl: "",
  });
  // Tiles without jams do not exist: hide the broken-image icon instead of showing it.
  jams.on("tileerror", (event) => { event.tile.style.visibility = "hidden"; });
  jams.addTo(map);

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
  const records = new Map();  // "z/column_row" -> Promise of the record list (or [])
  function tileRecords(z, column, row) {
    const key = z + "/" + column + "_" + row;
    if (!records.has(key)) {
      records.set(key, fetch("tiles/" + key + ".js")
        .then((response) => (response.ok ? response.text() : "[]"))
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

  // The record whose line passes nearest the pointer, within a few pixels. Coordinates are
  // hundredths of a pixel, y based on 255: pixel y = y / 100 + 1.
  function recordAt(list, px, py) {
    let best = null;
    let bestDistance = 4;
    for (const record of list) {
      if (!Array.isArray(record)) continue;
      const points = record.slice(1);  // x1, y1, x2, y2, ...
      for (let k = 0; k + 1 < points.length; k += 2) {
        const ax = points[k] / 100, ay = points[k + 1] / 100 + 1;
        const last = k + 3 >= points.length;
        const bx = last ? ax : points[k + 2] / 100, by = last ? ay : points[k + 3] / 100 + 1;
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
    const name = jamTileName(x, y, z);
    const px = point.x - x * TILE;
    const py = point.y - y * TILE;
    position.textContent = "tile " + z + "/" + name.column + "_" + name.row +
      "  pixel " + px.toFixed(1) + ", " + py.toFixed(1);
    const ticket = ++pending;
    tileRecords(z, name.column, name.row).then((list) => {
      if (ticket === pending) show(recordAt(list, px, py));
    });
  });

  // For tests and scripts: where a tile pixel of the current zoom is in the map container.
  window.jamViewer = {
    map,
    tilePixelToContainer(column, row, px, py) {
      const z = map.getZoom();
      const half = Math.pow(2, z - 1);
      const x = (column + half) * TILE + px;
      const y = (half - 1 - row) * TILE + py;
      return map.latLngToContainerPoint(map.unproject([x, y], z));
    },
  };
})();
