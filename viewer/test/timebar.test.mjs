// The time bar in headless Chromium, on `jamtiles serve --history 1h` fed four minutes of
// the sample series (a minute apart by their files' times). In the Leaflet page, the
// MapLibre raster page and the MapLibre vector-tile page:
// - a link with #t= opens that minute (and a time between two minutes the older one);
// - playing over the three minutes after it shows each minute in turn, and each, once
//   swapped in, equals that minute's batch tree: Leaflet's tile images compared pixel for
//   pixel, MapLibre's canvas against the page drawing the batch tree;
// - frames sampled every 50 to 100 ms while it plays never lose a jam pixel that both the
//   minute before and the minute after have;
// - 10x plays faster; the slider picks a minute and the address says its time;
// - "live" follows the newest snapshot: the next minute served comes by the event stream,
//   and, with the stream refused, by polling /changes.
// Then a server without --history: no time bar, the page follows the feed as before.
//   node test/timebar.test.mjs JAMTILES_BINARY
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import path from "node:path";
import { decodePng, fail, jamMask, launchBrowser, openMap, root, serve, startTileServer, tempTree } from "./browser.mjs";

const binary = path.resolve(process.argv[2] || path.join(root, "build", "jamtiles"));
const series = path.join(root, "tests", "fixtures", "sample_series");
const minutes = [0, 1, 2, 3, 4, 5, 6, 7].map((k) => path.join(series, "minute-0" + k + ".xml"));
const START = Date.parse("2026-12-24T16:00:00Z") / 1000;
const timeOf = (k) => new Date((START + 60 * k) * 1000).toISOString().replace(".000Z", "Z");
const ZOOM = 14;
const viewport = { width: 1000, height: 800 };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const idOf = (file) => crypto.createHash("sha256").update(fs.readFileSync(file)).digest("hex").slice(0, 32);
const ids = minutes.map(idOf);

// --- screenshots (8-bit RGB or RGBA PNG, not interlaced: what Chromium writes) as jam masks



async function excludedRects(page) {
  return page.evaluate(() => ["#panel", "#timebar", ".maplibregl-ctrl-bottom-right"]
    .map((s) => document.querySelector(s)).filter(Boolean).map((element) => {
      const r = element.getBoundingClientRect();
      return { x: Math.floor(r.x) - 2, y: Math.floor(r.y) - 2, width: Math.ceil(r.width) + 4, height: Math.ceil(r.height) + 4 };
    }));
}

// The MapLibre canvas's jam pixels, as a string of 0 and 1 (the canvas keeps its buffer),
// the time bar's box left out.
const canvasMask = `(() => {
  const canvas = window.jamMap.getCanvas();
  const copy = document.createElement("canvas");
  copy.width = canvas.width;
  copy.height = canvas.height;
  const context = copy.getContext("2d");
  context.drawImage(canvas, 0, 0);
  const data = context.getImageData(0, 0, copy.width, copy.height).data;
  const bar = document.getElementById("timebar");
  const r = bar && !bar.hidden ? bar.getBoundingClientRect() : { left: 0, right: 0, top: 0, bottom: 0 };
  const mask = new Uint8Array(copy.width * copy.height).fill(48);
  for (let y = 0; y < copy.height; y++) {
    const inBar = y >= r.top - 2 && y < r.bottom + 2;
    for (let x = 0; x < copy.width; x++) {
      if (inBar && x >= r.left - 2 && x < r.right + 2) continue;
      const i = y * copy.width + x;
      const red = data[4 * i], green = data[4 * i + 1], blue = data[4 * i + 2];
      if (Math.max(red, green, blue) - Math.min(red, green, blue) > 60) mask[i] = 49;
    }
  }
  return new TextDecoder("latin1").decode(mask);
})()`;

// Frames that lost a jam pixel: a frame taken between `from` and `to` (ms) shows the minute
// swapped in last, the next one, or a mix of the two (several when a swap ended meanwhile):
// it must show every jam pixel that all of them have in common.
function lostFrames(frames, swaps, masks) {
  const swapAt = (t) => {
    let at = 0;
    for (let k = 0; k < swaps.length; k++) if (swaps[k].at <= t) at = k;
    return at;
  };
  const bad = [];
  for (const frame of frames) {
    const first = swapAt(frame.from), last = Math.min(swaps.length - 1, swapAt(frame.to) + 1);
    const minutes = swaps.slice(first, last + 1).map((swap) => swap.index);
    let lost = 0;
    for (let i = 0; i < frame.mask.length; i++) {
      if (frame.mask[i] === 1 || frame.mask[i] === "1") continue;
      if (minutes.every((k) => masks[k][i] === 1 || masks[k][i] === "1")) lost++;
    }
    if (lost) bad.push("frame at " + Math.round(frame.from - swaps[0].at) + " ms lost " + lost + " pixels of minutes " + minutes.join(","));
  }
  return bad;
}

// --- the server with history

// Puts minute k in place of the served snapshot, with its time; waits until it is served.
async function serveMinute(server, snapshot, k) {
  fs.copyFileSync(minutes[k], snapshot + ".new");
  fs.utimesSync(snapshot + ".new", START + 60 * k, START + 60 * k);
  fs.renameSync(snapshot + ".new", snapshot);
  for (let n = 0; n < 200; n++) {
    try {
      const answer = await (await fetch(server + "snapshots")).json();
      if (answer.current === ids[k]) return;
    } catch (error) { /* not up yet */ }
    await sleep(50);
  }
  throw new Error("minute " + k + " is not served");
}

// --- the pages

function centreOf(tree) {
  const [west, south, east, north] = JSON.parse(fs.readFileSync(path.join(tree, "tiles.json"), "utf8")).bounds;
  return { lon: (west + east) / 2, lat: (south + north) / 2 };
}

// Serves batch tree k's tiles to a page under BASE/batch/k/ (204 where it has none).
async function routeTrees(page, base, trees) {
  await page.route(base + "batch/**", (route) => {
    const match = /\/batch\/(\d+)\/(.*)$/.exec(new URL(route.request().url()).pathname);
    const file = match && path.join(trees[Number(match[1])], match[2]);
    if (file && fs.existsSync(file)) {
      route.fulfill({ status: 200, contentType: file.endsWith(".png") ? "image/png" : "application/json", body: fs.readFileSync(file) });
    } else {
      route.fulfill({ status: 204, body: "" });
    }
  });
}

// Leaflet: the keys of the tiles at ZOOM whose image differs from minute k's batch tile,
// from pixels captured in the page (see capture below).
async function leafletWrong(page, k) {
  return page.evaluate(async ([k]) => {
    const pixelsOf = (image) => {
      const canvas = document.createElement("canvas");
      canvas.width = canvas.height = 256;
      const context = canvas.getContext("2d");
      if (image) context.drawImage(image, 0, 0, 256, 256);
      return context.getImageData(0, 0, 256, 256).data;
    };
    const wrong = [];
    for (const [key, shown] of window.jamCaptured[k]) {
      const response = await fetch("batch/" + k + "/" + key + ".png");
      let image = null;
      if (response.status === 200) {
        image = new Image();
        image.src = URL.createObjectURL(await response.blob());
        await image.decode();
      }
      const want = pixelsOf(image);
      if (want.some((v, i) => v !== shown[i])) wrong.push(key);
    }
    return wrong;
  }, [k]);
}

// Installs, in the page, the capture of what the map shows each time a swap is done.
async function captureSwaps(page, library, zoom) {
  await page.evaluate(([library, zoom, ids, maskSource]) => {
    window.jamCaptured = {};
    window.jamSwaps = [];
    const state = library === "leaflet" ? window.jamViewer.timeBar : window.jamTimeBarState;
    const capture = (id) => {
      const index = ids.indexOf(id);
      window.jamSwaps.push({ index, at: Date.now() });
      if (library === "leaflet") {
        const tiles = [];
        for (const box of document.querySelectorAll(".leaflet-tile")) {
          if (!(box.dataset.key || "").startsWith(zoom + "/")) continue;
          const image = box.querySelector("img");
          const canvas = document.createElement("canvas");
          canvas.width = canvas.height = 256;
          const context = canvas.getContext("2d");
          if (image && image.style.visibility !== "hidden" && image.naturalWidth) context.drawImage(image, 0, 0, 256, 256);
          tiles.push([box.dataset.key, context.getImageData(0, 0, 256, 256).data]);
        }
        window.jamCaptured[index] = tiles;
      } else {
        window.jamCaptured[index] = eval(maskSource);
      }
    };
    state.onShown = capture;
    window.jamSwaps.push({ index: ids.indexOf(state.shown), at: Date.now() });
  }, [library, zoom, ids, canvasMask]);
}

// Frames while the time bar plays: screenshots (Leaflet), the canvas (MapLibre).
function filming(page, library, excluded) {
  const frames = [];
  let running = true;
  const done = (async () => {
    if (library !== "leaflet") {
      await page.evaluate((source) => {
        window.jamFrames = [];
        window.jamFilm = setInterval(() => {
          const from = Date.now();
          window.jamFrames.push({ from, mask: eval(source), to: Date.now() });
        }, 100);
      }, canvasMask);
      return;
    }
    while (running) {
      const from = Date.now();
      try {
        const shot = await page.screenshot();
        frames.push({ from, to: Date.now(), mask: jamMask(decodePng(shot), excluded) });
      } catch (error) {
        if (running) throw error;
      }
      await sleep(Math.max(0, 100 - (Date.now() - from)));
    }
  })();
  return {
    async stop() {
      running = false;
      await done;
      if (library !== "leaflet") {
        frames.push(...await page.evaluate(() => { clearInterval(window.jamFilm); return window.jamFrames; }));
      }
      return frames;
    },
  };
}

async function waitForBar(page, label) {
  await page.waitForFunction(() => {
    const bar = document.getElementById("timebar");
    return bar && !bar.hidden;
  }, null, { timeout: 30000 }).catch(() => fail(label + ": no time bar"));
}

async function waitForLeafletTiles(page) {
  await page.waitForFunction((zoom) => {
    const boxes = [...document.querySelectorAll(".leaflet-tile")].filter((b) => (b.dataset.key || "").startsWith(zoom + "/"));
    return boxes.length && boxes.every((b) => b.querySelector("img"));
  }, ZOOM, { timeout: 20000 });
  await sleep(500);
}

async function barState(page, library) {
  return page.evaluate((library) => {
    const state = library === "leaflet" ? window.jamViewer.timeBar : window.jamTimeBarState;
    return { shown: state.shown, live: state.live, playing: state.playing, swaps: state.swaps, events: state.events,
             polling: state.polling, hash: window.location.hash,
             label: document.querySelector(".timebar-time").textContent };
  }, library);
}

// Plays the bar from minute 0 to 3 and checks every swap and frame. Returns the time taken.
async function playAndCheck(page, library, label, references, speed) {
  const excluded = await excludedRects(page);
  await captureSwaps(page, library, ZOOM);
  const film = filming(page, library, excluded);
  const started = Date.now();
  await page.evaluate(([library, speed]) => {
    const state = library === "leaflet" ? window.jamViewer.timeBar : window.jamTimeBarState;
    document.querySelector(".timebar-speed").value = String(speed);
    document.querySelector(".timebar-speed").dispatchEvent(new Event("change"));
    document.querySelector(".timebar-play").click();
    return state.playing;
  }, [library, speed]);
  await page.waitForFunction(([library, id]) => {
    const state = library === "leaflet" ? window.jamViewer.timeBar : window.jamTimeBarState;
    return !state.playing && state.shown === id;
  }, [library, ids[3]], { timeout: 30000 }).catch(() => fail(label + " " + speed + "x: did not play to minute 3"));
  await page.evaluate(([library]) => (library === "leaflet" ? window.jamViewer.timeBar : window.jamTimeBarState).settled(), [library]);
  const took = Date.now() - started;
  await sleep(200);
  const frames = await film.stop();
  const swaps = await page.evaluate(() => window.jamSwaps);
  const order = swaps.map((s) => s.index);
  if (speed === 1 && order.join() !== "0,1,2,3") fail(label + " 1x: the minutes shown were " + order.join() + ", not 0,1,2,3");
  if (order[order.length - 1] !== 3 || order.some((k, i) => i && k <= order[i - 1])) {
    fail(label + " " + speed + "x: minutes not shown in order: " + order.join());
  }
  for (const k of order.slice(1)) {
    if (library === "leaflet") {
      const wrong = await leafletWrong(page, k);
      if (wrong.length) fail(label + " " + speed + "x minute " + k + ": tiles not as in its batch tree: " + wrong.join(" "));
    } else {
      const shown = await page.evaluate((k) => window.jamCaptured[k], k);
      let differing = 0;
      for (let i = 0; i < shown.length; i++) if (shown[i] !== references[k][i]) differing++;
      if (differing > shown.length / 1000) fail(label + " " + speed + "x minute " + k + ": the canvas differs from its batch tree's in " + differing + " pixels");
    }
  }
  const state = await barState(page, library);
  if (state.hash !== "#t=" + timeOf(3)) fail(label + ": after playing the address says " + state.hash);
  if (!state.label.includes(timeOf(3).slice(11, 19))) fail(label + ": the bar says " + state.label + " at minute 3");
  return { took, frames, swaps };
}

// The jam masks of each minute as the page shows it, reached with the slider.
async function leafletMasks(page) {
  const excluded = await excludedRects(page);
  const masks = [];
  for (let k = 0; k < 4; k++) {
    await slideTo(page, "leaflet", k);
    masks.push(jamMask(decodePng(await page.screenshot()), excluded));
  }
  return masks;
}

async function slideTo(page, library, index) {
  await page.evaluate(([library, index]) => {
    const slider = document.querySelector(".timebar-slider");
    slider.value = String(index);
    slider.dispatchEvent(new Event("input"));
    slider.dispatchEvent(new Event("change"));
    return (library === "leaflet" ? window.jamViewer.timeBar : window.jamTimeBarState).settled();
  }, [library, index]);
  await sleep(100);
}

async function checkLive(browser, pageUrl, library, label, server, snapshot, next, refuseStream) {
  const page = await browser.newPage({ viewport });
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  if (refuseStream) await page.route(server + "events", (route) => route.fulfill({ status: 503, body: "" }));
  if (library === "leaflet") {
    await page.goto(pageUrl);
    await waitForLeafletTiles(page);
  } else {
    await openMap(page, pageUrl);
  }
  await waitForBar(page, label);
  let state = await barState(page, library);
  if (!state.live || state.hash) fail(label + ": a page opened without a time is not live: " + JSON.stringify(state));
  await sleep(500);
  await serveMinute(server, snapshot, next);
  const served = Date.now();
  const shown = await page.waitForFunction(([library, id]) => {
    const state = library === "leaflet" ? window.jamViewer.timeBar : window.jamTimeBarState;
    return state.shown === id;
  }, [library, ids[next]], { timeout: 8000 }).then(() => Date.now()).catch(() => null);
  state = await barState(page, library);
  const how = refuseStream ? "polling /changes" : "the event stream";
  if (shown === null) fail(label + ": live did not follow minute " + next + " by " + how + ": " + JSON.stringify(state));
  else console.log(label + ": live showed minute " + next + " " + (shown - served) + " ms after it was served, by " + how);
  if (refuseStream && !state.polling) fail(label + ": the stream was refused but the page does not poll");
  if (!refuseStream && (state.polling || state.events < 1)) fail(label + ": the page did not follow the event stream: " + JSON.stringify(state));
  if (errors.length) fail(label + ": page errors: " + errors.join("; "));
  await page.close();
}

const browser = await launchBrowser();
const cleanup = [];
try {
  // Each minute's batch tree, the reference.
  const trees = minutes.slice(0, 4).map((minute, k) => {
    const directory = tempTree("jamtiles-timebar-tree-" + k + "-");
    cleanup.push(directory);
    execFileSync(binary, ["--grid", "3857", "13-14", minute, directory], { stdio: "ignore" });
    return directory;
  });
  const centre = centreOf(trees[0]);
  const view = "lat=" + centre.lat + "&lon=" + centre.lon + "&poll=1";

  const work = tempTree("jamtiles-timebar-");
  cleanup.push(work);
  const snapshot = path.join(work, "snapshot.xml");
  fs.copyFileSync(minutes[0], snapshot);
  fs.utimesSync(snapshot, START, START);
  const { child: tileServer, url: server } = await startTileServer(binary, snapshot, "--history", "1h", "--interval", "60");
  cleanup.push(() => tileServer.kill("SIGTERM"));
  for (let k = 1; k < 4; k++) await serveMinute(server, snapshot, k);
  const listed = await (await fetch(server + "snapshots")).json();
  if (listed.snapshots.map((s) => s.time).join() !== [3, 2, 1, 0].map(timeOf).join()) {
    fail("/snapshots does not list the four minutes: " + JSON.stringify(listed));
  }
  const pagesDirectory = tempTree("jamtiles-timebar-pages-");
  cleanup.push(pagesDirectory);
  const { child: pages, url: pagesUrl } = await serve(pagesDirectory);
  cleanup.push(() => pages.kill("SIGTERM"));

  const leafletUrl = (time) => pagesUrl + "?tilejson=" + encodeURIComponent(server + "tiles.json") + "&z=" + ZOOM + "&" + view +
    (time ? "#t=" + time : "");
  // (256-pixel raster tiles of zoom 14 are what MapLibre shows at its zoom 13.)
  const mapLibreUrl = (time) => pagesUrl + "maplibre.html?tilejson=" + encodeURIComponent(server + "tiles.json") +
    "&z=" + (ZOOM - 1) + "&" + view + (time ? "#t=" + time : "");

  const vectorUrl = (time) => pagesUrl + "vector.html?tilejson=" + encodeURIComponent(server + "vector.json") +
    "&z=" + ZOOM + "&" + view + (time ? "#t=" + time : "");

  // MapLibre's references: the page on each minute's batch tree.
  async function referencesOf(batchTrees, page) {
    const masks = [];
    for (let k = 0; k < 4; k++) {
      const context = await browser.newContext({ viewport });
      const reference = await context.newPage();
      await reference.route(pagesUrl + "tiles/**", (route) => {
        const file = path.join(batchTrees[k], new URL(route.request().url()).pathname.replace(/^\/tiles\//, ""));
        const type = { png: "image/png", mvt: "application/x-protobuf" }[file.split(".").pop()] || "application/json";
        if (fs.existsSync(file) && fs.statSync(file).isFile()) {
          route.fulfill({ status: 200, contentType: type, body: fs.readFileSync(file) });
        } else {
          route.fulfill({ status: 404, body: "" });
        }
      });
      await openMap(reference, pagesUrl + page);
      await sleep(300);
      masks.push(await reference.evaluate((source) => eval(source), canvasMask));
      if (!masks[k].includes("1")) fail(page + " on minute " + k + "'s batch tree draws no jam");
      await context.close();
    }
    return masks;
  }
  // The vector page, on /vector.json, against each minute's vector tree.
  const vectorTrees = minutes.slice(0, 4).map((minute, k) => {
    const directory = tempTree("jamtiles-timebar-vector-" + k + "-");
    cleanup.push(directory);
    execFileSync(binary, ["--grid", "3857", "--tiles", "mvt", "13-14", minute, directory], { stdio: "ignore" });
    return directory;
  });
  const viewed = [
    { library: "leaflet", label: "Leaflet", urlAt: leafletUrl, extension: "png" },
    { library: "maplibre", label: "MapLibre", urlAt: mapLibreUrl, extension: "png",
      references: await referencesOf(trees, "maplibre.html?z=" + (ZOOM - 1) + "&" + view) },
    { library: "maplibre", label: "MapLibre vector tiles", urlAt: vectorUrl, extension: "mvt",
      references: await referencesOf(vectorTrees, "vector.html?z=" + ZOOM + "&" + view) },
  ];

  for (const { library, label, urlAt, extension, references } of viewed) {
    const page = await browser.newPage({ viewport });
    const errors = [];
    page.on("pageerror", (error) => errors.push(String(error)));
    await routeTrees(page, pagesUrl, trees);
    // A shared link to minute 0.
    if (library === "leaflet") {
      await page.goto(urlAt(timeOf(0)));
      await waitForLeafletTiles(page);
    } else {
      await openMap(page, urlAt(timeOf(0)));
    }
    await waitForBar(page, label);
    let state = await barState(page, library);
    if (state.shown !== ids[0] || state.live) fail(label + ": #t=" + timeOf(0) + " opens " + JSON.stringify(state));
    const requested = [];
    page.on("request", (request) => requested.push(new URL(request.url()).pathname));
    const one = await playAndCheck(page, library, label, references, 1);
    const snapshotTiles = requested.filter((p) => new RegExp("^/s/[0-9a-f]{32}/\\d+/\\d+/\\d+\\." + extension + "$").test(p));
    const plainTiles = requested.filter((p) => new RegExp("^/\\d+/\\d+/\\d+\\." + extension + "$").test(p));
    if (!snapshotTiles.length || plainTiles.length) {
      fail(label + ": playing fetched " + snapshotTiles.length + " snapshot tiles and " + plainTiles.length + " current ones");
    }
    const masks = library === "leaflet" ? await leafletMasks(page)
      : await page.evaluate(() => [0, 1, 2, 3].map((k) => window.jamCaptured[k] || null));
    if (library !== "leaflet") {
      // Minute 0 as the page showed it before playing.
      await slideTo(page, library, 0);
      masks[0] = await page.evaluate((source) => eval(source), canvasMask);
    }
    let lost = lostFrames(one.frames, one.swaps, masks);
    for (const message of lost.slice(0, 5)) fail(label + " 1x: " + message);
    console.log(label + ": played minutes 0-3 at 1x in " + one.took + " ms, " + one.frames.length + " frames, " +
                lost.length + " with a lost jam pixel");
    await slideTo(page, library, 0);
    const ten = await playAndCheck(page, library, label, references, 10);
    lost = lostFrames(ten.frames, ten.swaps, masks);
    for (const message of lost.slice(0, 5)) fail(label + " 10x: " + message);
    if (ten.took >= one.took) fail(label + ": 10x took " + ten.took + " ms, 1x " + one.took + " ms");
    console.log(label + ": played minutes 0-3 at 10x in " + ten.took + " ms (minutes " +
                ten.swaps.map((s) => s.index).join(",") + "), " + ten.frames.length + " frames");
    // The slider picks a minute, and the address holds it.
    await slideTo(page, library, 1);
    state = await barState(page, library);
    if (state.shown !== ids[1] || state.hash !== "#t=" + timeOf(1)) fail(label + ": the slider at 1 gives " + JSON.stringify(state));
    if (errors.length) fail(label + ": page errors: " + errors.join("; "));
    await page.close();
    // A time between two minutes opens the older one.
    const between = await browser.newPage({ viewport });
    if (library === "leaflet") {
      await between.goto(urlAt(timeOf(2).replace(":02:00Z", ":02:30Z")));
      await waitForLeafletTiles(between);
    } else {
      await openMap(between, urlAt(timeOf(2).replace(":02:00Z", ":02:30Z")));
    }
    await waitForBar(between, label);
    state = await barState(between, library);
    if (state.shown !== ids[2]) fail(label + ": 16:02:30 opens " + state.shown + ", not minute 2");
    await between.close();
  }

  // Live: the next minute by the event stream, then with the stream refused by polling.
  await checkLive(browser, leafletUrl(""), "leaflet", "Leaflet", server, snapshot, 4, false);
  await checkLive(browser, mapLibreUrl(""), "maplibre", "MapLibre", server, snapshot, 5, true);
  await checkLive(browser, leafletUrl(""), "leaflet", "Leaflet", server, snapshot, 6, true);
  await checkLive(browser, mapLibreUrl(""), "maplibre", "MapLibre", server, snapshot, 7, false);

  // A server without --history: no time bar; the page follows the feed as before.
  tileServer.kill("SIGTERM");
  fs.copyFileSync(minutes[0], snapshot);
  const { child: plainServer, url: plainUrl } = await startTileServer(binary, snapshot, "--interval", "60");
  cleanup.push(() => plainServer.kill("SIGTERM"));
  for (const [library, url] of [["leaflet", pagesUrl + "?tilejson=" + encodeURIComponent(plainUrl + "tiles.json") + "&" + view],
                                ["maplibre", pagesUrl + "maplibre.html?tilejson=" + encodeURIComponent(plainUrl + "tiles.json") + "&" + view]]) {
    const page = await browser.newPage({ viewport });
    if (library === "leaflet") {
      await page.goto(url);
      await page.waitForFunction(() => window.jamViewer, null, { timeout: 20000 });
    } else {
      await openMap(page, url);
      await page.waitForFunction(() => window.jamFeedState, null, { timeout: 20000 }).catch(() => {});
    }
    const found = await page.evaluate(() => ({
      bar: Boolean(document.getElementById("timebar")),
      feed: Boolean((window.jamViewer && window.jamViewer.feed) || window.jamFeedState),
    }));
    if (found.bar || !found.feed) fail(library + " without --history: " + JSON.stringify(found));
    await page.close();
  }
  console.log(process.exitCode ? "time bar test failed" : "time bar test passed");
} finally {
  await browser.close();
  for (const item of cleanup.reverse()) {
    if (typeof item === "function") item();
    else fs.rmSync(item, { recursive: true, force: true });
  }
}
