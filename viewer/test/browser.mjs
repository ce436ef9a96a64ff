// What the browser tests share: failures, headless Chromium (WebGL through SwiftShader),
// temporary trees the server's user can read, and the server of the trees: scripts/view, or
// with JAMTILES_SERVER=nginx the real nginx of deploy/nginx-site.conf (scripts/serve-nginx,
// which runs it as nobody when we are root).
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import zlib from "node:zlib";
import { chromium } from "playwright-core";

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
export const serverScript = process.env.JAMTILES_SERVER === "nginx" ? "serve-nginx" : "view";

export function fail(message) {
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

export function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumPath(),
    args: ["--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--disable-quic",
           "--no-first-run", "--disable-background-networking", "--disable-component-update",
           "--disable-sync"],
  });
}

export function tempTree(prefix) {
  const directory = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fs.chmodSync(directory, 0o755);  // readable by the server's user
  return directory;
}

// Serves a tree (or, for scripts/view, an archive file); resolves to {child, url}.
export async function serve(directory) {
  const script = path.join(root, "scripts", serverScript);
  const args = serverScript === "view" ? [script, directory, "0"] : [script, directory];
  const child = spawn("python3", args, { stdio: ["pipe", "pipe", "inherit"] });
  const url = await new Promise((resolve, reject) => {
    child.stdout.on("data", (data) => {
      const match = /http:\/\/127\.0\.0\.1:\d+\//.exec(String(data));
      if (match) resolve(match[0]);
    });
    child.on("exit", (code) => reject(new Error(serverScript + " exited with " + code)));
    setTimeout(() => reject(new Error(serverScript + " did not start")), 30000);
  });
  return { child, url };
}

// Opens a MapLibre page and waits until the map is idle (or reports an error). A map that
// has not become idle after 30 s (seen once in CI, on a busy machine, and never again) is
// reported with the requests still open and loaded once more; the second time is final.
export async function openMap(page, url) {
  for (let attempt = 1; ; attempt++) {
    const open = new Set();
    const track = (request) => open.add(request);
    const done = (request) => open.delete(request);
    page.on("request", track);
    page.on("requestfinished", done);
    page.on("requestfailed", done);
    try {
      await page.goto(url);
      await page.waitForFunction(() => window.jamMapIdle || window.jamMapError, null, { timeout: 30000 });
      return;
    } catch (error) {
      const pending = [...open].map((request) => request.url()).join(" ");
      if (attempt === 2) throw new Error("MapLibre did not become idle on " + url + "; open: " + pending);
      console.log("MapLibre did not become idle on " + url + " (open: " + (pending || "none") + "); loading it again");
    } finally {
      page.off("request", track);
      page.off("requestfinished", done);
      page.off("requestfailed", done);
    }
  }
}

// Starts `jamtiles serve` on a free port for zooms 13-14 of snapshot; resolves to
// {child, url} once the first snapshot is read and cut.
export async function startTileServer(binary, snapshot, ...options) {
  const child = spawn(binary, ["serve", "--listen", "127.0.0.1:0", "--zooms", "13-14", "--threads", "2",
                               ...options, snapshot], { stdio: ["ignore", "ignore", "pipe"] });
  const url = await new Promise((resolve, reject) => {
    let log = "";
    child.stderr.on("data", (data) => {
      log += String(data);
      const match = /listening on (127\.0\.0\.1:\d+)/.exec(log);
      if (match && /read and cut/.test(log)) resolve("http://" + match[1] + "/");
    });
    child.on("exit", (code) => reject(new Error("jamtiles serve exited with " + code)));
    setTimeout(() => reject(new Error("jamtiles serve did not start: " + log)), 30000);
  });
  return { child, url };
}

export function decodePng(buffer) {
  let at = 8, width = 0, height = 0, channels = 0;
  const data = [];
  while (at < buffer.length) {
    const length = buffer.readUInt32BE(at);
    const type = buffer.toString("latin1", at + 4, at + 8);
    const body = buffer.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[12] !== 0) throw new Error("unexpected PNG form");
      channels = { 2: 3, 6: 4 }[body[9]];
    } else if (type === "IDAT") {
      data.push(body);
    }
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = new Uint8Array(width * height * 4);
  let previous = new Uint8Array(stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const out = new Uint8Array(stride);
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? out[i - channels] : 0, b = previous[i];
      const c = i >= channels ? previous[i - channels] : 0;
      let p = line[i];
      if (filter === 1) p += a;
      else if (filter === 2) p += b;
      else if (filter === 3) p += (a + b) >> 1;
      else if (filter === 4) {
        const pa = Math.abs(b - c), pb = Math.abs(a - c), pc = Math.abs(a + b - 2 * c);
        p += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[i] = p & 255;
    }
    for (let x = 0; x < width; x++) {
      for (let k = 0; k < 3; k++) pixels[(y * width + x) * 4 + k] = out[x * channels + k];
      pixels[(y * width + x) * 4 + 3] = 255;
    }
    previous = out;
  }
  return { width, height, pixels };
}

// Jam pixels of a screenshot: the jam colours are all strongly saturated, the map, its grid
// and labels are grey; the panel and the time label are left out.
export function jamMask(png, excluded) {
  const mask = new Uint8Array(png.width * png.height);
  for (let y = 0; y < png.height; y++) {
    for (let x = 0; x < png.width; x++) {
      if (excluded.some((r) => x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height)) continue;
      const k = (y * png.width + x) * 4;
      const p = png.pixels;
      mask[y * png.width + x] = Math.max(p[k], p[k + 1], p[k + 2]) - Math.min(p[k], p[k + 1], p[k + 2]) > 60 ? 1 : 0;
    }
  }
  return mask;
}
