// End-to-end test of the viewer in headless Chromium: renders the sample snapshot, serves it
// with scripts/view, and checks that tiles appear where the jams are, that hovering a jam
// line shows its record, and that a tile without its ".js" file breaks nothing.
//   node test/viewer.test.mjs JAMTILES_BINARY [SCREENSHOT.png]
import { spawn, spawnSync, execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "..", "..");
const binary = path.resolve(process.argv[2] || path.join(root, "build", "jamtiles"));
const screenshot = path.resolve(process.argv[3] || path.join(os.tmpdir(), "jamtiles-viewer.png"));

function fail(message) {
  console.error("FAIL " + message);
  process.exitCode = 1;
}

function chromiumPath() {
  for (const name of ["chromium", "chromium-browser", "google-chrome"]) {
    const found = spawnSync("sh", ["-c", "command -v " + name], { encoding: "utf8" }).stdout.trim();
    if (found) return found;
  }
  throw new Error("no chromium on PATH");
}

const out = fs.mkdtempSync(path.join(os.tmpdir(), "jamtiles-viewer-"));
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

const server = spawn("python3", [path.join(root, "scripts", "view"), out, "0"], {
  stdio: ["ignore", "pipe", "inherit"],
});
const address = await new Promise((resolve, reject) => {
  server.stdout.on("data", (data) => {
    const match = /http:\/\/127\.0\.0\.1:\d+\//.exec(String(data));
    if (match) resolve(match[0]);
  });
  server.on("exit", (code) => reject(new Error("scripts/view exited with " + code)));
  setTimeout(() => reject(new Error("scripts/view did not start")), 30000);
});

const browser = await chromium.launch({
  executablePath: chromiumPath(),
  args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});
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
    const tiles = [...document.querySelectorAll("img.leaflet-tile")];
    return tiles.some((img) => img.complete && img.naturalWidth === 256);
  }, null, { timeout: 20000 });
  await page.waitForTimeout(500);

  const loaded = await page.evaluate(() => [...document.querySelectorAll("img.leaflet-tile")]
    .filter((img) => img.complete && img.naturalWidth === 256)
    .map((img) => img.getAttribute("src")));
  const expected = "tiles/13/" + target.name.replace(".js", ".png");
  if (!loaded.includes(expected)) fail("tile " + expected + " not shown; shown: " + loaded.join(" "));
  for (const src of loaded) {
    const name = src.split("/").pop();
    if (!fs.existsSync(path.join(out, "13", name))) fail("shown tile " + src + " was not rendered");
  }

  // Hover the jam line.
  const point = await page.evaluate(([c, r, px, py]) => {
    const p = window.jamViewer.tilePixelToContainer(c, r, px, py);
    const box = document.getElementById("map").getBoundingClientRect();
    return { x: p.x + box.left, y: p.y + box.top };
  }, [target.column, target.row, target.px, target.py]);
  await page.mouse.move(point.x - 3, point.y - 3);
  await page.mouse.move(point.x, point.y);
  await page.waitForFunction((from) => document.getElementById("info").textContent.includes(from),
                             target.from, { timeout: 5000 })
    .catch(() => fail("hovering the jam did not show \"" + target.from + "\""));
  await page.screenshot({ path: screenshot });

  // A tile without its ".js" file: hovering it shows nothing and raises nothing.
  const [column, row] = withoutJson.replace(".js", "").split("_").map(Number);
  const other = await page.evaluate(([c, r]) => {
    const p = window.jamViewer.tilePixelToContainer(c, r, 128, 128);
    const box = document.getElementById("map").getBoundingClientRect();
    return { x: p.x + box.left, y: p.y + box.top };
  }, [column, row]);
  if (other.x > 0 && other.x < 1000 && other.y > 0 && other.y < 800) {
    await page.mouse.move(other.x, other.y);
    await page.waitForTimeout(500);
  }
  if (errors.length) fail("page errors: " + errors.join("; "));
  if (outside.length) fail("requests outside the server: " + outside.join(" "));
  console.log(process.exitCode ? "viewer test failed" : "viewer test passed; screenshot " + screenshot);
} finally {
  await browser.close();
  server.kill();
  fs.rmSync(out, { recursive: true, force: true });
}
