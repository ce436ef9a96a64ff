// What the browser tests share: failures, headless Chromium (WebGL through SwiftShader),
// temporary trees the server's user can read, and the server of the trees: scripts/view, or
// with JAMTILES_SERVER=nginx the real nginx of deploy/nginx-site.conf (scripts/serve-nginx,
// which runs it as nobody when we are root).
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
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
