// End-to-end test of the viewer in headless Chromium: renders the sample snapshot, serves it
// with scripts/view, and checks that tiles appear where the jams are, that hovering a jam
// line shows its record, and that a tile without its ".js" file breaks nothing; then the
// same for a web-grid tree (--grid 3857) in Leaflet's default CRS, and that tree in the
// README's MapLibre GL JS example (WebGL through SwiftShader); then a PMTiles archive of the
// same snapshot, read by range requests, and (served by scripts/view) an MBTiles file; then
// a vector-tile tree (--tiles mvt) in MapLibre with viewer/style.json, hovered, and its
// picture against the PNG tiles' at the same place; then both pages on jamtiles serve, from
// its /tiles.json and /vector.json.
//   node test/viewer.test.mjs JAMTILES_BINARY [SCREENSHOT.png]
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fail, launchBrowser, openMap, root, serve, serverScript, startTileServer, tempTree } from "./browser.mjs";

const binary = path.resolve(process.argv[2] || path.join(root, "build", "jamtiles"));
const screenshot = path.resolve(process.argv[3] || path.join(os.tmpdir(), "jamtiles-viewer.png"));

const out = tempTree("jamtiles-viewer-");
execFileSync(binary, ["13-14", path.join(root, "examples", "sample.xml"), out], {
  stdio: "ignore",
  env: { ...process.env, JAMTILES_THREADS: "2" },
});
// Pick a jam record of zoom 13 to hover, and remove the ".js" of another tile.
const tileNames = fs.readdirSync(path.join(out, "13")).filter((n) => n.endsWith(".js")).sort();
let target = null;
for (const name of tileNames) {
  const records = JSON.parse(fs.readFileSync(path.join(out, "13", name), "utf8"));
  const record = records.find((r) => r.length >= 5);
  if (record) {
    const [column, row] = name.replace(".js", "").split("_").map(Number);
    const points = record.slice(1);
    // Midpoint of the first segment, in tile pixels (y based on 255 in the file).
    const px = (points[0] + points[2]) / 200;
    const py = (points[1] + points[3]) / 200 + 1;
    if (px > 5 && px < 251 && py > 5 && py < 251) {
      target = { name, column, row, px, py, from: record[0][record[0].indexOf("from") + 1] };
      break;
    }
  }
}
if (!target) throw new Error("no jam segment inside a tile to hover");
const withoutJson = tileNames.find((n) => n !== target.name);
fs.unlinkSync(path.join(out, "13", withoutJson));

const { child: server, url: address } = await serve(out);

const browser = await launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 1000, height: 800 } });
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  const outside = [];
  page.on("request", (request) => {
    if (!request.url().startsWith(address)) outside.push(request.url());
  });

  // Centre on the target tile's middle.
  const z = 13, half = 2 ** (z - 1), metres = 40075016.68557844 / 2 ** z;
  const x = (target.column + 0.5) * metres, y = (target.row + 0.5) * metres;
  const lon = x / 6378137 * 180 / Math.PI;
  let lat = 0;  // invert the ellipsoidal Mercator northing by iteration
  const e = 0.0818191908426;
  let t = Math.exp(-y / 6378137);
  lat = Math.PI / 2 - 2 * Math.atan(t);
  for (let k = 0; k < 10; k++) {
    const s = e * Math.sin(lat);
    lat = Math.PI / 2 - 2 * Math.atan(t * Math.pow((1 - s) / (1 + s), e / 2));
  }
  await page.goto(address + "?z=13&lat=" + (lat * 180 / Math.PI) + "&lon=" + lon);
  await page.waitForFunction(() => {
    const tiles = [...document.querySelectorAll("img.leaflet-tile, .leaflet-tile > img")];
    return tiles.some((img) => img.complete && img.naturalWidth === 256);
  }, null, { timeout: 20000 });
  await page.waitForTimeout(500);

  const loaded = await page.evaluate(() => [...document.querySelectorAll("img.leaflet-tile, .leaflet-tile > img")]
    .filter((img) => img.complete && img.naturalWidth === 256)
    .map((img) => img.getAttribute("src")));
  const expected = "tiles/13/" + target.name.replace(".js", ".png");
  if (!loaded.includes(expected)) fail("tile " + expected + " not shown; shown: " + loaded.join(" "));
  for (const src of loaded) {
    const name = src.split("/").pop();
    if (!fs.existsSync(path.join(out, "13", name))) fail("shown tile " + src + " was not rendered");
  }

  await hoverJam(page, target.column, target.row, target.px, target.py, target.from, "the jam");
  await page.screenshot({ path: screenshot });

  // A tile without its ".js" file: hovering it shows nothing and raises nothing.
  const [column, row] = withoutJson.replace(".js", "").split("_").map(Number);
  const other = await pagePoint(page, column, row, 128, 128);
  if (other.x > 0 && other.x < 1000 && other.y > 0 && other.y < 800) {
    await page.mouse.move(other.x, other.y);
    await page.waitForTimeout(500);
  }
  if (errors.length) fail("page errors: " + errors.join("; "));
  if (outside.length) fail("requests outside the server: " + outside.join(" "));
  const builtIn = await page.evaluate(() => [...document.querySelectorAll("#legend .legend-class")]
    .map((row) => row.textContent));
  if (builtIn.join("|") !== "free flow|slow|jam|heavy jam|standing") {
    fail("the built-in legend: " + builtIn.join("|"));
  }
  await testLegend(browser);
  await testWebGrid(browser);
  if (serverScript === "view") await testTileServer(browser);
  console.log(process.exitCode ? "viewer test failed" : "viewer test passed (" + serverScript + "); screenshot " + screenshot);
} finally {
  await browser.close();
  server.kill("SIGTERM");
  fs.rmSync(out, { recursive: true, force: true });
}

// Where a CSS pixel of a tile (named as in the tree) is on the page.
async function pagePoint(page, column, row, px, py) {
  return page.evaluate(([c, r, x, y]) => {
    const p = window.jamViewer.tilePixelToContainer(c, r, x, y);
    const box = document.getElementById("map").getBoundingClientRect();
    return { x: p.x + box.left, y: p.y + box.top };
  }, [column, row, px, py]);
}

// Moves the pointer onto a jam line and expects its record, naming "from", in the panel.
async function hoverJam(page, column, row, px, py, from, what) {
  const point = await pagePoint(page, column, row, px, py);
  await page.mouse.move(point.x - 3, point.y - 3);
  await page.mouse.move(point.x, point.y);
  await page.waitForFunction((name) => document.getElementById("info").textContent.includes(name),
                             from, { timeout: 5000 })
    .catch(() => fail("hovering " + what + " did not show \"" + from + "\""));
}

// --- the web grid ------------------------------------------------------------------------

// An archive of the sample (web grid, zooms 13-14) in the viewer: the tiles are shown and
// hovering the target shows its record, read from the archive.
async function testArchive(browser, target, format) {
  const directory = tempTree("jamtiles-viewer-" + format + "-");
  const archive = path.join(directory, "sample." + format);
  execFileSync(binary, ["--grid", "3857", "--format", format, "13-14",
                        path.join(root, "examples", "sample.xml"), archive], { stdio: "ignore" });
  for (const name of fs.readdirSync(directory)) fs.chmodSync(path.join(directory, name), 0o644);
  // scripts/view is given the file; nginx serves the directory it is in.
  const { child, url } = await (serverScript === "view"
    ? (async () => {
      const server = spawn("python3", [path.join(root, "scripts", "view"), archive, "0"],
                           { stdio: ["pipe", "pipe", "inherit"] });
      const address = await new Promise((resolve, reject) => {
        server.stdout.on("data", (data) => {
          const match = /http:\/\/127\.0\.0\.1:\d+\//.exec(String(data));
          if (match) resolve(match[0]);
        });
        server.on("exit", (code) => reject(new Error("scripts/view exited with " + code)));
      });
      return { child: server, url: address };
    })()
    : serve(directory));
  try {
    const page = await browser.newPage({ viewport: { width: 1000, height: 800 } });
    const errors = [];
    page.on("pageerror", (error) => errors.push(String(error)));
    const centre = lonLatOf(target.x, target.y, 13, 128, 128);
    const query = format === "pmtiles" ? "archive=tiles/sample.pmtiles&" : "";
    await page.goto(url + "?" + query + "z=13&lat=" + centre.lat + "&lon=" + centre.lon);
    await page.waitForFunction(() => [...document.querySelectorAll("img.leaflet-tile, .leaflet-tile > img")]
      .some((img) => img.complete && img.naturalWidth === 256), null, { timeout: 20000 });
    await page.waitForTimeout(500);
    const state = await page.evaluate(() => ({
      web: window.jamViewer.web,
      archive: window.jamViewer.archive,
      // Leaflet's stylesheet places the tiles; without it they stack up unplaced.
      styled: getComputedStyle(document.querySelector(".leaflet-tile")).position === "absolute",
    }));
    if (!state.styled) fail(format + ": Leaflet's stylesheet did not load");
    delete state.styled;
    if (!state.web || state.archive !== (format === "pmtiles")) {
      fail(format + ": the viewer saw " + JSON.stringify(state));
    }
    await hoverJam(page, target.x, target.y, target.px, target.py, target.from,
                   "the jam of the " + format + " archive");
    await page.screenshot({ path: screenshot.replace(/\.png$/, "-" + format + ".png") });
    if (errors.length) fail(format + " page errors: " + errors.join("; "));
    console.log(format + " archive shown and hovered (" + serverScript + ")");
  } finally {
    child.kill();
    fs.rmSync(directory, { recursive: true, force: true });
  }
}

// Which pixels of the MapLibre canvas show a jam (differ from the background #f4f4f0).
async function jamPixels(page) {
  return page.evaluate(() => {
    const canvas = window.jamMap.getCanvas();
    const copy = document.createElement("canvas");
    copy.width = canvas.width;
    copy.height = canvas.height;
    const context = copy.getContext("2d");
    context.drawImage(canvas, 0, 0);
    const data = context.getImageData(0, 0, copy.width, copy.height).data;
    const mask = [];
    for (let k = 0; k < data.length; k += 4) {
      mask.push(Math.abs(data[k] - 0xf4) + Math.abs(data[k + 1] - 0xf4) + Math.abs(data[k + 2] - 0xf0) > 60 ? 1 : 0);
    }
    return mask;
  });
}

// The sample as vector tiles in viewer/vector.html: the jam is drawn where the PNG tiles
// draw it, hovering it shows its record from the tile, and the picture matches the PNG one.
async function testVector(browser, target, on, pngPicture) {
  const directory = tempTree("jamtiles-viewer-mvt-");
  execFileSync(binary, ["--grid", "3857", "--tiles", "mvt", "13-14",
                        path.join(root, "examples", "sample.xml"), directory], { stdio: "ignore" });
  const archive = path.join(directory, "vector.pmtiles");
  execFileSync(binary, ["--grid", "3857", "--tiles", "mvt", "--format", "pmtiles", "13-14",
                        path.join(root, "examples", "sample.xml"), archive], { stdio: "ignore" });
  fs.chmodSync(archive, 0o644);
  const { child, url } = await serve(directory);
  try {
    const page = await browser.newPage({ viewport: { width: 1000, height: 800 } });
    const errors = [];
    page.on("pageerror", (error) => errors.push(String(error)));
    // Through the Leaflet page, which hands a vector tree to vector.html.
    await openMap(page, url + "?z=13&lat=" + on.lat + "&lon=" + on.lon);
    const error = await page.evaluate(() => window.jamMapError);
    if (error) fail("MapLibre (vector tiles): " + error);
    if (!page.url().includes("vector.html")) fail("a vector tree did not open vector.html");
    await page.waitForTimeout(300);
    await page.screenshot({ path: screenshot.replace(/\.png$/, "-vector.png") });
    const picture = await jamPixels(page);
    let both = 0, either = 0;
    for (let k = 0; k < picture.length; k++) {
      if (picture[k] && pngPicture[k]) both++;
      if (picture[k] || pngPicture[k]) either++;
    }
    const overlap = either ? both / either : 0;
    console.log("vector tiles against PNG tiles in MapLibre: " + both + " of " + either +
                " jam pixels shared (" + (100 * overlap).toFixed(1) + " %)");
    if (overlap < 0.7) fail("the vector tiles do not look like the PNG tiles");
    // Hover the target: the record comes from the vector tile.
    const point = await page.evaluate(([lon, lat]) => window.jamMap.project([lon, lat]), [on.lon, on.lat]);
    await page.mouse.move(point.x - 3, point.y - 3);
    await page.mouse.move(point.x, point.y);
    await page.waitForFunction((name) => document.getElementById("info").textContent.includes(name),
                               target.from, { timeout: 5000 })
      .catch(() => fail("hovering the vector jam did not show \"" + target.from + "\""));

    // The same tiles from a PMTiles archive, through the pmtiles protocol.
    const archivePage = await browser.newPage({ viewport: { width: 1000, height: 800 } });
    archivePage.on("pageerror", (error) => errors.push(String(error)));
    await openMap(archivePage, url + "?archive=tiles/vector.pmtiles&z=13&lat=" + on.lat + "&lon=" + on.lon);
    const archiveError = await archivePage.evaluate(() => window.jamMapError);
    if (archiveError) fail("MapLibre (vector PMTiles): " + archiveError);
    await archivePage.waitForTimeout(300);
    const fromArchive = await jamPixels(archivePage);
    let same = 0;
    for (let k = 0; k < picture.length; k++) if (picture[k] === fromArchive[k]) same++;
    if (same < 0.999 * picture.length) fail("the vector PMTiles archive looks different from the tree");
    const archivePoint = await archivePage.evaluate(([lon, lat]) => window.jamMap.project([lon, lat]), [on.lon, on.lat]);
    await archivePage.mouse.move(archivePoint.x - 3, archivePoint.y - 3);
    await archivePage.mouse.move(archivePoint.x, archivePoint.y);
    await archivePage.waitForFunction((name) => document.getElementById("info").textContent.includes(name),
                                      target.from, { timeout: 5000 })
      .catch(() => fail("hovering the vector PMTiles jam did not show \"" + target.from + "\""));
    console.log("vector tiles from a PMTiles archive shown and hovered");
    if (errors.length) fail("vector page errors: " + errors.join("; "));
  } finally {
    child.kill();
    fs.rmSync(directory, { recursive: true, force: true });
  }
}

// Longitude and latitude of a pixel of XYZ tile (x, y) at zoom z.
function lonLatOf(x, y, z, px, py) {
  const n = 2 ** z;
  const lon = ((x + px / 256) / n) * 360 - 180;
  const lat = Math.atan(Math.sinh(Math.PI * (1 - (2 * (y + py / 256)) / n))) * 180 / Math.PI;
  return { lon, lat };
}

// A jam segment of zoom 13 inside a tile of a web-grid tree, to hover.
function webTarget(webOut) {
  let target = null;
  for (const column of fs.readdirSync(path.join(webOut, "13")).sort()) {
    for (const name of fs.readdirSync(path.join(webOut, "13", column)).filter((n) => n.endsWith(".js"))) {
      const records = JSON.parse(fs.readFileSync(path.join(webOut, "13", column, name), "utf8"));
      const record = records.find((r) => r.length >= 5);
      if (!record || target) continue;
      const points = record.slice(1);
      const px = (points[0] + points[2]) / 200, py = (points[1] + points[3]) / 200;
      if (px > 5 && px < 251 && py > 5 && py < 251) {
        target = { x: Number(column), y: Number(name.replace(".js", "")), px, py,
                   from: record[0][record[0].indexOf("from") + 1] };
      }
    }
  }
  if (!target) throw new Error("no web-grid jam segment inside a tile to hover");
  return target;
}

// A tree drawn with a style shows that style's legend, named in its tiles.json: the
// delay-only style's classes without the hidden free flow, in its colours.
async function testLegend(browser) {
  const styled = tempTree("jamtiles-viewer-style-");
  execFileSync(binary, ["--grid", "3857", "--style", path.join(root, "styles", "delay-only.json"),
                        "13", path.join(root, "examples", "sample.xml"), styled], { stdio: "ignore" });
  const { child, url } = await serve(styled);
  try {
    const page = await browser.newPage({ viewport: { width: 1000, height: 800 } });
    await page.goto(url + "?z=13");
    await page.waitForFunction(() => document.querySelectorAll("#legend .legend-class").length > 0,
                               null, { timeout: 20000 });
    const rows = await page.evaluate(() => [...document.querySelectorAll("#legend .legend-class")]
      .map((row) => row.textContent + " " + getComputedStyle(row.firstChild).backgroundColor));
    const title = await page.evaluate(() => document.querySelector("#legend .legend-title").textContent);
    const expected = ["slow rgb(255, 153, 0)", "jam rgb(230, 0, 0)", "heavy jam rgb(153, 0, 0)",
                      "closed rgb(0, 0, 0)"];
    if (title !== "Style: delay-only" || rows.join("|") !== expected.join("|")) {
      fail("the delay-only legend: " + title + ": " + rows.join("|"));
    }
    await page.close();
  } finally {
    child.kill();
    fs.rmSync(styled, { recursive: true, force: true });
  }
  // The vector page: the same legend, and MapLibre colours the arrows by the style's classes.
  const vector = tempTree("jamtiles-viewer-style-mvt-");
  execFileSync(binary, ["--grid", "3857", "--tiles", "mvt", "--style",
                        path.join(root, "styles", "delay-only.json"), "13",
                        path.join(root, "examples", "sample.xml"), vector], { stdio: "ignore" });
  const served = await serve(vector);
  try {
    const page = await browser.newPage({ viewport: { width: 1000, height: 800 } });
    await page.goto(served.url + "vector.html?z=13");
    await page.waitForFunction(() => window.jamMap && document.querySelectorAll("#legend .legend-class").length > 0,
                               null, { timeout: 30000 });
    const seen = await page.evaluate(() => ({
      rows: [...document.querySelectorAll("#legend .legend-class")].map((row) => row.textContent),
      arrows: JSON.stringify(window.jamMap.getStyle().layers.find((l) => l.id === "arrows").paint["fill-color"]),
    }));
    if (seen.rows.join("|") !== "slow|jam|heavy jam|closed" || !seen.arrows.includes("#ff9900")) {
      fail("the vector page's style: " + seen.rows.join("|") + " " + seen.arrows);
    }
    await page.close();
  } finally {
    served.child.kill();
    fs.rmSync(vector, { recursive: true, force: true });
  }
}

async function testWebGrid(browser) {
  const webOut = tempTree("jamtiles-viewer-web-");
  execFileSync(binary, ["--grid", "3857", "13-14", path.join(root, "examples", "sample.xml"), webOut],
               { stdio: "ignore", env: { ...process.env, JAMTILES_THREADS: "2" } });
  const target = webTarget(webOut);
  try {
    await testArchive(browser, target, "pmtiles");
    if (serverScript === "view") await testArchive(browser, target, "mbtiles");
  } catch (error) {
    fail("archive: " + error);
  }
  const { child, url } = await serve(webOut);
  try {
    const page = await browser.newPage({ viewport: { width: 1000, height: 800 } });
    const errors = [];
    page.on("pageerror", (error) => errors.push(String(error)));
    const centre = lonLatOf(target.x, target.y, 13, 128, 128);
    await page.goto(url + "?z=13&lat=" + centre.lat + "&lon=" + centre.lon);
    await page.waitForFunction(() => [...document.querySelectorAll("img.leaflet-tile, .leaflet-tile > img")]
      .some((img) => img.complete && img.naturalWidth === 256), null, { timeout: 20000 });
    await page.waitForTimeout(500);
    if (!(await page.evaluate(() => window.jamViewer.web))) fail("the viewer did not see a web-grid tree");
    const loaded = await page.evaluate(() => [...document.querySelectorAll("img.leaflet-tile, .leaflet-tile > img")]
      .filter((img) => img.complete && img.naturalWidth === 256).map((img) => img.getAttribute("src")));
    const expected = "tiles/13/" + target.x + "/" + target.y + ".png";
    if (!loaded.includes(expected)) fail("web tile " + expected + " not shown; shown: " + loaded.join(" "));
    for (const src of loaded) {
      if (!fs.existsSync(path.join(webOut, src.replace("tiles/", "")))) fail("shown " + src + " was not rendered");
    }
    await hoverJam(page, target.x, target.y, target.px, target.py, target.from, "the web-grid jam");
    await page.screenshot({ path: screenshot.replace(/\.png$/, "-web.png") });

    // The README's MapLibre example on the same tree.
    const on = lonLatOf(target.x, target.y, 13, target.px, target.py);
    await openMap(page, url + "maplibre.html?z=13&lat=" + on.lat + "&lon=" + on.lon);
    const error = await page.evaluate(() => window.jamMapError);
    if (error) fail("MapLibre: " + error);
    const seen = await page.evaluate(([lon, lat]) => {
      const map = window.jamMap;
      const p = map.project([lon, lat]);
      const canvas = map.getCanvas();
      const copy = document.createElement("canvas");
      copy.width = canvas.width;
      copy.height = canvas.height;
      const context = copy.getContext("2d");
      context.drawImage(canvas, 0, 0);
      const ratio = canvas.width / canvas.clientWidth;
      // The jam line within a few pixels of the point, against the background #f4f4f0.
      let differing = 0;
      const data = context.getImageData(Math.round(p.x * ratio) - 4, Math.round(p.y * ratio) - 4, 9, 9).data;
      for (let k = 0; k < data.length; k += 4) {
        if (Math.abs(data[k] - 0xf4) + Math.abs(data[k + 1] - 0xf4) + Math.abs(data[k + 2] - 0xf0) > 60) differing++;
      }
      const far = context.getImageData(5, 5, 1, 1).data;
      const gl = canvas.getContext("webgl2") || canvas.getContext("webgl");
      const info = gl && gl.getExtension("WEBGL_debug_renderer_info");
      return { differing, far: [...far], renderer: info ? gl.getParameter(info.UNMASKED_RENDERER_WEBGL) : "" };
    }, [on.lon, on.lat]);
    if (seen.differing === 0) fail("MapLibre drew no jam at its place");
    console.log("MapLibre rendered with WebGL renderer: " + seen.renderer + "; jam pixels near the point: " + seen.differing);
    await page.screenshot({ path: screenshot.replace(/\.png$/, "-maplibre.png") });
    // The PNG tiles as MapLibre shows vector tiles: a zoom-13 tile over 512 px at zoom 13.
    await openMap(page, url + "maplibre.html?tilesize=512&z=13&lat=" + on.lat + "&lon=" + on.lon);
    await page.waitForTimeout(300);
    await page.screenshot({ path: screenshot.replace(/\.png$/, "-maplibre-512.png") });
    const pngPicture = await jamPixels(page);
    if (errors.length) fail("web-grid page errors: " + errors.join("; "));
    await testVector(browser, target, on, pngPicture);
  } finally {
    child.kill();
    fs.rmSync(webOut, { recursive: true, force: true });
  }
}

// jamtiles serve on the sample: the Leaflet page on its /tiles.json (tiles and hover from
// the server's .js), the vector page on its /vector.json (hover from the vector tile).
async function testTileServer(browser) {
  const webOut = tempTree("jamtiles-viewer-serve-");
  execFileSync(binary, ["--grid", "3857", "13-14", path.join(root, "examples", "sample.xml"), webOut],
               { stdio: "ignore" });
  const target = webTarget(webOut);
  const { child: tileServer, url: serverUrl } =
    await startTileServer(binary, path.join(root, "examples", "sample.xml"));
  const empty = tempTree("jamtiles-viewer-none-");
  const { child, url } = await serve(empty);
  try {
    const page = await browser.newPage({ viewport: { width: 1000, height: 800 } });
    const errors = [];
    page.on("pageerror", (error) => errors.push(String(error)));
    const centre = lonLatOf(target.x, target.y, 13, 128, 128);
    await page.goto(url + "?tilejson=" + encodeURIComponent(serverUrl + "tiles.json") +
                    "&z=13&lat=" + centre.lat + "&lon=" + centre.lon);
    await page.waitForFunction(() => [...document.querySelectorAll("img.leaflet-tile, .leaflet-tile > img")]
      .some((img) => img.complete && img.naturalWidth === 256), null, { timeout: 20000 });
    await page.waitForTimeout(500);
    const loaded = await page.evaluate(() => [...document.querySelectorAll("img.leaflet-tile, .leaflet-tile > img")]
      .filter((img) => img.complete && img.naturalWidth === 256).map((img) => img.getAttribute("src")));
    const expected = serverUrl + "13/" + target.x + "/" + target.y + ".png";
    if (!loaded.includes(expected)) fail("served tile " + expected + " not shown; shown: " + loaded.join(" "));
    await hoverJam(page, target.x, target.y, target.px, target.py, target.from, "a served jam");
    await page.screenshot({ path: screenshot.replace(/\.png$/, "-serve.png") });

    const on = lonLatOf(target.x, target.y, 13, target.px, target.py);
    const vector = await browser.newPage({ viewport: { width: 1000, height: 800 } });
    vector.on("pageerror", (error) => errors.push(String(error)));
    await openMap(vector, url + "vector.html?tilejson=" + encodeURIComponent(serverUrl + "vector.json") +
                      "&z=13&lat=" + on.lat + "&lon=" + on.lon);
    const error = await vector.evaluate(() => window.jamMapError);
    if (error) fail("MapLibre on the server's vector.json: " + error);
    await vector.waitForTimeout(300);
    const picture = await jamPixels(vector);
    if (!picture.some((v) => v)) fail("MapLibre drew no jam from the server's vector tiles");
    const point = await vector.evaluate(([lon, lat]) => window.jamMap.project([lon, lat]), [on.lon, on.lat]);
    await vector.mouse.move(point.x - 3, point.y - 3);
    await vector.mouse.move(point.x, point.y);
    await vector.waitForFunction((name) => document.getElementById("info").textContent.includes(name),
                                 target.from, { timeout: 5000 })
      .catch(() => fail("hovering a served vector jam did not show \"" + target.from + "\""));
    await vector.screenshot({ path: screenshot.replace(/\.png$/, "-serve-vector.png") });
    if (errors.length) fail("pages on jamtiles serve: " + errors.join("; "));
    console.log("the viewer on jamtiles serve: Leaflet on /tiles.json and MapLibre on /vector.json, hovered");
  } finally {
    child.kill();
    tileServer.kill("SIGTERM");
    fs.rmSync(webOut, { recursive: true, force: true });
    fs.rmSync(empty, { recursive: true, force: true });
  }
}
