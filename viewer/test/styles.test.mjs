// The MapLibre styles of the project pass MapLibre's own style validator: viewer/style.json
// and what scripts/maplibre-style writes for every shipped style file (styles/*.json).
//   node viewer/test/styles.test.mjs
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { validateStyleMin } from "@maplibre/maplibre-gl-style-spec";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
let failed = false;

function validate(label, document) {
  const errors = validateStyleMin(document);
  if (errors.length) {
    failed = true;
    console.error("FAIL " + label + ": " + errors.map((e) => e.message).join("; "));
  } else {
    console.log(label + ": valid");
  }
}

validate("viewer/style.json", JSON.parse(fs.readFileSync(path.join(root, "viewer", "style.json"), "utf8")));
for (const name of fs.readdirSync(path.join(root, "styles")).sort()) {
  if (!name.endsWith(".json") || name === "style.schema.json") continue;
  const written = execFileSync("python3", [path.join(root, "scripts", "maplibre-style"),
                                           path.join(root, "styles", name), "--background", "#202020"],
                               { encoding: "utf8" });
  validate("scripts/maplibre-style styles/" + name, JSON.parse(written));
}
process.exitCode = failed ? 1 : 0;
