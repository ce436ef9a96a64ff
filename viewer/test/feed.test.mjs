// The viewer following the change feed, in headless Chromium: a tree kept by --sync
// --changes (served by scripts/view, or by nginx with deploy/nginx-site.conf when
// JAMTILES_SERVER=nginx), then jamtiles serve. The page opens on the first minute of the
// sample series; after each of the next three minutes' updates:
// - within two poll periods the page shows that minute: every tile on the map equals the
//   tile the tree (or the server) now holds, compared on a canvas;
// - the page requested only changed tiles, and every changed tile it shows;
// - screenshots every 100 ms during the swap never lose a jam pixel that both minutes have;
// - hovering a jam whose record changed shows the new record.
// The same for MapLibre GL JS on a vector-tile tree and, as raster tiles, on the PNG tree. Then the "stale" mark once the feed
// stops, and OpenLayers' ol/source/TileJSON on a tiles.json written with --public-url.
//   node test/feed.test.mjs JAMTILES_BINARY
import { spawnSync, execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { decodePng, fail, jamMask, launchBrowser, openMap, root, serve, serverScript, startTileServer, tempTree } from "./browser.mjs";

const binary = path.resolve(process.argv[2] || path.join(root, "build", "jamtiles"));
const series = path.join(root, "tests", "fixtures", "sample_series");
const minutes = [0, 1, 2, 3].map((k) => path.join(series, "minute-0" + k + ".xml"));
const POLL = 1;       // seconds between the page's polls
const STALE = 4;      // seconds without news before the page says "stale"
const ZOOM = 14;
const viewport = { width: 1000, height: 800 };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// --- screenshots: PNG decoding (8-bit RGB or RGBA, not interlaced: what Chromium writes)



// Pixels jam in both minutes that a frame in between does not show as jam.
function lostPixels(before, after, frame) {
  let lost = 0;
  for (let i = 0; i < frame.length; i++) if (before[i] && after[i] && !frame[i]) lost++;
  return lost;
}

async function excludedRects(page) {
  return page.evaluate(() => ["#panel", "#snapshot-time", ".maplibregl-ctrl-bottom-right"]
    .map((s) => document.querySelector(s)).filter(Boolean).map((element) => {
      const r = element.getBoundingClientRect();
      return { x: Math.floor(r.x) - 2, y: Math.floor(r.y) - 2, width: Math.ceil(r.width) + 4, height: Math.ceil(r.height) + 4 };
    }));
}

// Screenshots every 100 ms until stop() is called: their jam masks.
function filming(page, excluded) {
  const frames = [];
  let running = true;
  const done = (async () => {
    while (running) {
      const started = Date.now();
      try {
        frames.push(jamMask(decodePng(await page.screenshot()), excluded));
      } catch (error) {
        if (running) throw error;
      }
      await sleep(Math.max(0, 100 - (Date.now() - started)));
    }
  })();
  return { frames, stop: async () => { running = false; await done; } };
}

// The tile requests the page makes: "z/x/y.ext" (or z/x/y@2x.ext) -> count.
function watchTiles(page) {
  const seen = [];
  page.on("request", (request) => {
    const match = /\/(\d+\/\d+\/\d+(?:@2x)?\.(?:png|js|mvt))(?:\?|$)/.exec(new URL(request.url()).pathname +
      (new URL(request.url()).search ? "?" : ""));
    if (match) seen.push(match[1]);
  });
  return seen;
}

function lonLatOf(x, y, z) {
  const n = 2 ** z;
  return { lon: x / n * 360 - 180, lat: Math.atan(Math.sinh(Math.PI * (1 - 2 * y / n))) * 180 / Math.PI };
}

// Where the page opens: the middle of the first minute's jams.
function centreOf(tree) {
  const tiles = JSON.parse(fs.readFileSync(path.join(tree, "tiles.json"), "utf8"));
  const [west, south, east, north] = tiles.bounds;
  return { lon: (west + east) / 2, lat: (south + north) / 2 };
}

// --- the Leaflet page ----------------------------------------------------------------------

// Every tile box the map shows at the current zoom, compared with the tile as the tree or
// server holds it now (fetched past every cache): the keys that differ.
async function leafletMismatches(page, urlOf) {
  return page.evaluate(async ([zoom, template]) => {
    const pixels = (image) => {
      const canvas = document.createElement("canvas");
      canvas.width = canvas.height = 256;
      const context = canvas.getContext("2d");
      if (image && image.naturalWidth) context.drawImage(image, 0, 0, 256, 256);
      return context.getImageData(0, 0, 256, 256).data;
    };
    const wrong = [];
    for (const box of document.querySelectorAll(".leaflet-tile")) {
      const key = box.dataset.key;
      if (!key || !key.startsWith(zoom + "/")) continue;
      const shown = box.querySelector("img");
      const response = await fetch(template.replace("KEY", key), { cache: "no-store" });
      let fresh = null;
      if (response.status === 200) {
        fresh = new Image();
        fresh.src = URL.createObjectURL(await response.blob());
        await fresh.decode();
      }
      const a = pixels(shown && shown.style.visibility !== "hidden" ? shown : null), b = pixels(fresh);
      if (a.length !== b.length || a.some((v, i) => v !== b[i])) wrong.push(key);
    }
    return wrong;
  }, [ZOOM, urlOf("KEY")]);
}

async function leafletKeys(page) {
  return page.evaluate((zoom) => [...document.querySelectorAll(".leaflet-tile")]
    .map((box) => box.dataset.key).filter((key) => key && key.startsWith(zoom + "/")), ZOOM);
}

// The speed the panel shows for the jam line under the pointer at a tile's pixel.
async function hoverSpeed(page, key, px, py) {
  const [z, x, y] = key.split("/").map(Number);
  const point = await page.evaluate(([x, y, z, px, py]) => {
    const map = window.jamViewer.map;
    const p = map.latLngToContainerPoint(map.unproject([x * 256 + px, y * 256 + py], z));
    const box = document.getElementById("map").getBoundingClientRect();
    return { x: p.x + box.left, y: p.y + box.top };
  }, [x, y, z, px, py]);
  await page.mouse.move(point.x - 3, point.y - 3);
  await page.mouse.move(point.x, point.y);
  await sleep(400);
  return page.evaluate(() => {
    const row = [...document.querySelectorAll("#info tr")].find((r) => r.cells[0].textContent === "speed");
    return row ? row.cells[1].textContent : null;
  });
}

// A jam line whose record changes between two minutes' trees but keeps its first segment,
// inside one of the given tiles: its key, pixel and both speeds.
function changingRecord(before, after, keys) {
  for (const key of keys) {
    const read = (tree) => {
      const file = path.join(tree, key + ".js");
      return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, "utf8")) : [];
    };
    const old = read(before), now = read(after);
    for (const record of now) {
      const id = record[0][record[0].indexOf("ogc_fid") + 1];
      const was = old.find((r) => r[0][r[0].indexOf("ogc_fid") + 1] === id);
      if (!was || record.length < 5) continue;
      const speed = (r) => String(r[0][r[0].indexOf("speed") + 1]);
      if (speed(was) === speed(record) || record.slice(1, 5).join() !== was.slice(1, 5).join()) continue;
      const px = (record[1] + record[3]) / 200, py = (record[2] + record[4]) / 200;
      if (px > 6 && px < 250 && py > 6 && py < 250) return { key, px, py, old: speed(was), now: speed(record) };
    }
  }
  return null;
}

// Opens the Leaflet page on `pageUrl`, then for each update() (which brings the next
// minute and returns its change: {id, png: Set of keys}) checks what the file says.
async function followLeaflet(browser, label, pageUrl, urlOf, updates, hover) {
  const page = await browser.newPage({ viewport });
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  const requested = watchTiles(page);
  await page.goto(pageUrl);
  await page.waitForFunction((zoom) => {
    const boxes = [...document.querySelectorAll(".leaflet-tile")].filter((b) => (b.dataset.key || "").startsWith(zoom + "/"));
    return boxes.length && boxes.every((b) => b.querySelector("img"));
  }, ZOOM, { timeout: 20000 });
  await sleep(500);
  const excluded = await excludedRects(page);
  let swapped = 0, frames = 0;
  for (let k = 0; k < updates.length; k++) {
    const minute = label + " minute " + (k + 1);
    const before = jamMask(decodePng(await page.screenshot()), excluded);
    const appliedBefore = await page.evaluate(() => window.jamViewer.feed.applied);
    if (hover && k === 0) {
      const speed = await hoverSpeed(page, hover.key, hover.px, hover.py);
      if (speed !== hover.old) fail(minute + ": before the update the hover shows speed " + speed + ", not " + hover.old);
    }
    requested.length = 0;
    const film = filming(page, excluded);
    const change = await updates[k]();
    const updated = Date.now();
    const applied = await page.waitForFunction((n) => window.jamViewer.feed.applied > n, appliedBefore,
                                               { timeout: 2 * POLL * 1000 + 3000 })
      .then(() => Date.now()).catch(() => null);
    await sleep(300);
    await film.stop();
    if (applied === null) {
      fail(minute + ": the page did not take the new snapshot");
      continue;
    }
    if (applied - updated > 2 * POLL * 1000) {
      fail(minute + ": the page took " + (applied - updated) + " ms, more than two polls");
    }
    const state = await page.evaluate(() => ({ id: window.jamViewer.feed.id, label: document.getElementById("snapshot-time").textContent }));
    if (state.id !== change.id) fail(minute + ": the page is at snapshot " + state.id + ", not " + change.id);
    if (!/^Traffic at \d\d:\d\d:\d\d UTC$/.test(state.label) || !state.label.includes(change.time.slice(11, 19))) {
      fail(minute + ": the map says \"" + state.label + "\" for " + change.time);
    }
    const after = jamMask(decodePng(await page.screenshot()), excluded);
    for (const frame of film.frames) {
      const lost = lostPixels(before, after, frame);
      if (lost) fail(minute + ": a frame during the swap lost " + lost + " jam pixels that both minutes have");
    }
    frames += film.frames.length;
    const images = requested.filter((name) => name.endsWith(".png")).map((name) => name.replace(/(@2x)?\.png$/, ""));
    const wrong = await leafletMismatches(page, urlOf);
    if (wrong.length) fail(minute + ": tiles not as now held: " + wrong.join(" "));
    const shown = new Set(await leafletKeys(page));
    const unchanged = images.filter((key) => !change.png.has(key));
    if (unchanged.length) fail(minute + ": unchanged tiles requested: " + unchanged.join(" "));
    const missed = [...change.png].filter((key) => shown.has(key) && !images.includes(key));
    if (missed.length) fail(minute + ": changed tiles on the map not fetched: " + missed.join(" "));
    swapped += images.length;
    if (hover && k === 0) {
      const speed = await hoverSpeed(page, hover.key, hover.px, hover.py);
      if (speed !== hover.now) fail(minute + ": after the refresh the hover shows speed " + speed + ", not " + hover.now);
    }
    if (errors.length) fail(minute + ": page errors: " + errors.join("; "));
  }
  console.log(label + ": " + updates.length + " minutes followed, " + swapped + " tiles fetched and swapped, " +
              frames + " frames without a lost jam pixel");
  return page;
}

// --- the MapLibre page ---------------------------------------------------------------------

// The canvas's jam pixels, kept in the page (the canvas keeps its drawing buffer).
const canvasMaskSource = `(() => {
  const canvas = window.jamMap.getCanvas();
  const copy = document.createElement("canvas");
  copy.width = canvas.width;
  copy.height = canvas.height;
  const context = copy.getContext("2d");
  context.drawImage(canvas, 0, 0);
  const data = context.getImageData(0, 0, copy.width, copy.height).data;
  const mask = new Uint8Array(copy.width * copy.height);
  for (let i = 0; i < mask.length; i++) {
    const r = data[4 * i], g = data[4 * i + 1], b = data[4 * i + 2];
    mask[i] = Math.max(r, g, b) - Math.min(r, g, b) > 60 ? 1 : 0;
  }
  return mask;
})()`;

async function followMapLibre(browser, label, pageUrl, updates, extension = "mvt") {
  const page = await browser.newPage({ viewport });
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  const requested = watchTiles(page);
  await openMap(page, pageUrl);
  await page.waitForFunction(() => window.jamFeedState || window.jamMapError, null, { timeout: 30000 });
  const error = await page.evaluate(() => window.jamMapError);
  if (error) fail(label + ": MapLibre: " + error);
  await sleep(300);
  const strip = (name) => name.slice(0, -extension.length - 1);
  const loaded = new Set(requested.filter((name) => name.endsWith("." + extension)).map(strip));
  let fetched = 0;
  for (let k = 0; k < updates.length; k++) {
    const minute = label + " minute " + (k + 1);
    const appliedBefore = await page.evaluate(() => window.jamFeedState.applied);
    requested.length = 0;
    // Frames from the page itself, every 100 ms, against the frame before the update.
    await page.evaluate((source) => {
      window.jamFrames = [];
      window.jamBefore = eval(source);
      window.jamFilm = setInterval(() => window.jamFrames.push(eval(source)), 100);
    }, canvasMaskSource);
    const change = await updates[k]();
    const updated = Date.now();
    const applied = await page.waitForFunction((n) => window.jamFeedState.applied > n, appliedBefore,
                                               { timeout: 2 * POLL * 1000 + 5000 })
      .then(() => Date.now()).catch(() => null);
    await sleep(300);
    const film = await page.evaluate((source) => {
      clearInterval(window.jamFilm);
      const after = eval(source);
      let worst = 0;
      for (const frame of window.jamFrames) {
        let lost = 0;
        for (let i = 0; i < frame.length; i++) if (window.jamBefore[i] && after[i] && !frame[i]) lost++;
        worst = Math.max(worst, lost);
      }
      return { frames: window.jamFrames.length, worst, after: Array.from(after).join("") };
    }, canvasMaskSource);
    if (applied === null) {
      fail(minute + ": the page did not take the new snapshot");
      continue;
    }
    if (applied - updated > 2 * POLL * 1000 + 1000) {
      fail(minute + ": the page took " + (applied - updated) + " ms to take the snapshot");
    }
    if (film.worst) fail(minute + ": a frame during the refresh lost " + film.worst + " jam pixels both minutes have");
    const tiles = requested.filter((name) => name.endsWith("." + extension)).map(strip);
    const unchanged = tiles.filter((key) => !change[extension].has(key));
    if (unchanged.length) fail(minute + ": unchanged tiles requested: " + unchanged.join(" "));
    const missed = [...change[extension]].filter((key) => loaded.has(key) && !tiles.includes(key));
    if (missed.length) fail(minute + ": changed tiles on the map not fetched: " + missed.join(" "));
    if (![...change[extension]].some((key) => loaded.has(key))) fail(minute + ": no changed tile on the map");
    fetched += tiles.length;
    // The map now draws what a page opened afresh on this minute draws.
    const fresh = await browser.newContext({ viewport });
    try {
      const reference = await fresh.newPage();
      await openMap(reference, pageUrl);
      await sleep(300);
      const want = await reference.evaluate((source) => Array.from(eval(source)).join(""), canvasMaskSource);
      let differing = 0;
      for (let i = 0; i < want.length; i++) if (want[i] !== film.after[i]) differing++;
      if (differing > want.length / 1000) fail(minute + ": the refreshed map differs from a fresh one in " + differing + " pixels");
    } finally {
      await fresh.close();
    }
    if (errors.length) fail(minute + ": page errors: " + errors.join("; "));
  }
  console.log(label + ": " + updates.length + " minutes followed in MapLibre, " + fetched + " tiles refreshed");
  return page;
}

// --- the tree and the server -----------------------------------------------------------

function newestChange(tree) {
  const feed = JSON.parse(fs.readFileSync(path.join(tree, "changes.json"), "utf8"));
  const newest = feed.changes[0];
  const keys = (kind) => new Set([...newest.changed[kind], ...newest.removed[kind]]
    .map((name) => name.replace(/(@2x)?\.(png|js|mvt)$/, "")));
  return { id: feed.id, time: feed.time, png: keys("png"), mvt: keys("mvt"), feed };
}

function syncInto(tree, minute, ...options) {
  const expired = path.join(tree, "..", path.basename(tree) + "-expired.txt");
  execFileSync(binary, ["--sync", "--changes", "--grid", "3857", "--threads", "2", "--expired", expired,
                        ...options, "13-14", minute, tree], { stdio: "ignore" });
  const listed = fs.readFileSync(expired, "utf8").split("\n").filter(Boolean);
  const change = newestChange(tree);
  const inFeed = new Set([...change.png, ...change.mvt,
                          ...[...change.feed.changes[0].changed.js, ...change.feed.changes[0].removed.js]
                            .map((n) => n.replace(/\.js$/, ""))]);
  if (listed.length !== inFeed.size || listed.some((tile) => !inFeed.has(tile))) {
    fail("changes.json does not list exactly the --expired tiles of " + path.basename(minute));
  }
  return change;
}

const browser = await launchBrowser();
const cleanup = [];
try {
  // Each minute's plain tree, to find a record that changes.
  const plain = minutes.map((minute, k) => {
    const directory = tempTree("jamtiles-feed-plain-" + k + "-");
    execFileSync(binary, ["--grid", "3857", "13-14", minute, directory], { stdio: "ignore" });
    cleanup.push(directory);
    return directory;
  });

  // A PNG tree and a vector tree, kept by --sync --changes, behind one server.
  const site = tempTree("jamtiles-feed-site-");
  cleanup.push(site);
  const tree = path.join(site, "png");
  const vectors = path.join(site, "mvt");
  fs.mkdirSync(tree, { mode: 0o755 });
  fs.mkdirSync(vectors, { mode: 0o755 });
  fs.chmodSync(tree, 0o755);
  fs.chmodSync(vectors, 0o755);
  syncInto(tree, minutes[0]);
  syncInto(vectors, minutes[0], "--tiles", "mvt");
  const centre = centreOf(tree);
  const view = "z=" + ZOOM + "&lat=" + centre.lat + "&lon=" + centre.lon + "&poll=" + POLL + "&stale=" + STALE;

  // The Leaflet page on the PNG tree.
  const { child: server, url } = await serve(tree);
  cleanup.push(() => server.kill("SIGTERM"));
  const hover = (() => {
    const keys = fs.readdirSync(path.join(plain[1], String(ZOOM)), { recursive: true })
      .filter((n) => n.endsWith(".js")).map((n) => ZOOM + "/" + n.replace(/\.js$/, "")).sort();
    return changingRecord(plain[0], plain[1], keys);
  })();
  if (!hover) fail("the series has no record that changes in place between its first two minutes");
  const leaflet = await followLeaflet(browser, "Leaflet on the tree (" + serverScript + ")", url + "?" + view,
    (key) => url + "tiles/" + key + ".png",
    [1, 2, 3].map((k) => async () => syncInto(tree, minutes[k])), hover);
  // The feed stops: the map says so.
  await sleep((STALE + 2 * POLL) * 1000);
  const stale = await leaflet.evaluate(() => document.getElementById("snapshot-time").textContent);
  if (!/stale/.test(stale)) fail("the map does not say \"stale\" once the feed stops: \"" + stale + "\"");
  await leaflet.close();
  // The README's MapLibre example on the same tree, PNG tiles as a raster source, from the
  // first minute again.
  syncInto(tree, minutes[0]);
  // (256-pixel raster tiles of zoom 14 are what MapLibre shows at its zoom 13.)
  await followMapLibre(browser, "MapLibre raster on the tree (" + serverScript + ")",
    url + "maplibre.html?" + view.replace("z=" + ZOOM, "z=" + (ZOOM - 1)),
    [1, 2, 3].map((k) => async () => syncInto(tree, minutes[k])), "png");
  server.kill("SIGTERM");

  // The MapLibre page on the vector tree.
  const { child: vectorServer, url: vectorUrl } = await serve(vectors);
  cleanup.push(() => vectorServer.kill("SIGTERM"));
  await followMapLibre(browser, "MapLibre on the vector tree (" + serverScript + ")", vectorUrl + "vector.html?" + view,
    [1, 2, 3].map((k) => async () => syncInto(vectors, minutes[k], "--tiles", "mvt")));
  vectorServer.kill("SIGTERM");

  if (serverScript === "view") {
    // jamtiles serve, its snapshot file replaced minute by minute.
    const feedDirectory = tempTree("jamtiles-feed-serve-");
    cleanup.push(feedDirectory);
    const snapshot = path.join(feedDirectory, "snapshot.xml");
    fs.copyFileSync(minutes[0], snapshot);
    const { child: tileServer, url: serverUrl } = await startTileServer(binary, snapshot, "--interval", "60");
    cleanup.push(() => tileServer.kill("SIGTERM"));
    const { child: pages, url: pagesUrl } = await serve(tempTree("jamtiles-feed-none-"));
    cleanup.push(() => pages.kill("SIGTERM"));
    const current = async () => (await (await fetch(serverUrl + "snapshot")).json()).id;
    let previous = await current();
    const replace = (minute) => async () => {
      fs.copyFileSync(minute, snapshot + ".new");
      fs.renameSync(snapshot + ".new", snapshot);
      const id = spawnSync("sha256sum", [minute], { encoding: "utf8" }).stdout.slice(0, 32);
      for (let k = 0; k < 200 && (await current()) !== id; k++) await sleep(50);
      const change = await (await fetch(serverUrl + "changes?since=" + previous)).json();
      previous = id;
      const keys = (kind) => new Set([...change.changed[kind], ...change.removed[kind]]
        .map((name) => name.replace(/(@2x)?\.(png|js|mvt)$/, "")));
      return { id, time: change.time, png: keys("png"), mvt: keys("mvt") };
    };
    await followLeaflet(browser, "Leaflet on jamtiles serve",
      pagesUrl + "?tilejson=" + encodeURIComponent(serverUrl + "tiles.json") + "&" + view,
      (key) => serverUrl + key + ".png", [1, 2, 3].map((k) => replace(minutes[k])), null);
    fs.copyFileSync(minutes[0], snapshot + ".new");
    fs.renameSync(snapshot + ".new", snapshot);
    for (let k = 0; k < 200 && (await current()) !== spawnSync("sha256sum", [minutes[0]], { encoding: "utf8" }).stdout.slice(0, 32); k++) await sleep(50);
    previous = await current();
    await followMapLibre(browser, "MapLibre on jamtiles serve",
      pagesUrl + "vector.html?tilejson=" + encodeURIComponent(serverUrl + "vector.json") + "&" + view,
      [1, 2, 3].map((k) => replace(minutes[k])));
  }

  // OpenLayers' ol/source/TileJSON resolves tile URLs against the page: a tiles.json with
  // --public-url loads; one with relative URLs, from a page elsewhere, loads nothing.
  const published = tempTree("jamtiles-feed-ol-");
  cleanup.push(published);
  const { child: olServer, url: olUrl } = await serve(published);
  cleanup.push(() => olServer.kill("SIGTERM"));
  for (const publicUrl of [true, false]) {
    for (const name of fs.readdirSync(published)) fs.rmSync(path.join(published, name), { recursive: true });
    execFileSync(binary, ["--grid", "3857", ...(publicUrl ? ["--public-url", olUrl + "tiles/"] : []), "13-14",
                          minutes[0], published], { stdio: "ignore" });
    const page = await browser.newPage({ viewport });
    await page.route(olUrl + "ol-test/ol.js", (route) => route.fulfill({
      contentType: "application/javascript",
      body: fs.readFileSync(path.join(root, "viewer", "node_modules", "ol", "dist", "ol.js")),
    }));
    await page.route(olUrl + "ol-test/index.html", (route) => route.fulfill({
      contentType: "text/html",
      body: `<!DOCTYPE html><html><body style="margin:0"><div id="map" style="width:1000px;height:800px"></div>
<script src="ol.js"></script><script>
const source = new ol.source.TileJSON({ url: ${JSON.stringify(olUrl + "tiles/tiles.json")}, crossOrigin: "anonymous" });
window.loaded = 0; window.failed = 0;
source.on("tileloadend", () => window.loaded++);
source.on("tileloaderror", () => window.failed++);
new ol.Map({ target: "map", layers: [new ol.layer.Tile({ source })],
  view: new ol.View({ center: ol.proj.fromLonLat([${centre.lon}, ${centre.lat}]), zoom: ${ZOOM} }) });
</script></body></html>`,
    }));
    await page.goto(olUrl + "ol-test/index.html");
    await sleep(2500);
    const counts = await page.evaluate(() => ({ loaded: window.loaded, failed: window.failed }));
    if (publicUrl && counts.loaded === 0) fail("OpenLayers loaded no tile from a tiles.json with --public-url: " + JSON.stringify(counts));
    if (!publicUrl && counts.loaded !== 0) fail("OpenLayers resolved relative tile URLs after all: " + JSON.stringify(counts));
    console.log("OpenLayers ol/source/TileJSON, " + (publicUrl ? "with" : "without") + " --public-url: " + counts.loaded + " tiles loaded");
    await page.close();
  }
  console.log(process.exitCode ? "feed test failed" : "feed test passed (" + serverScript + ")");
} finally {
  await browser.close();
  for (const item of cleanup.reverse()) {
    if (typeof item === "function") item();
    else fs.rmSync(item, { recursive: true, force: true });
  }
}
