// The vector tiles of a city-sized run read by independent decoders and checked against the
// PNG run of the same snapshot:
//   node test/mvt.test.mjs JAMTILES_BINARY [WORK_DIR]
// - every tile decodes with @mapbox/vector-tile and pbf; its command streams, read here
//   from the raw protobuf, end without a leftover, have no zero-length LineTo and no empty
//   feature, and every polygon turns clockwise on screen (MVT 2.1's exterior rings);
// - every "jams" feature carries the properties of the PNG tile's JSON record for that
//   piece, in the records' order, each piece once, and every piece with a line has one;
//   "arrows" carry the jam's id and class;
// - the decoded geometry is written to WORK_DIR/features.json, and the Python test
//   tests/integration/mvt_coverage_test.py (Debian's python3 with python3-cairo) draws it
//   at the PNG's widths and compares the pixels with the PNG tiles.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { VectorTile } from "@mapbox/vector-tile";
import Protobuf from "pbf";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const binary = path.resolve(process.argv[2] || path.join(root, "build", "jamtiles"));
const work = process.argv[3] ? path.resolve(process.argv[3])
                             : fs.mkdtempSync(path.join(os.tmpdir(), "jamtiles-mvt-"));
let failures = 0;
function check(condition, message) {
  if (!condition) {
    if (failures < 20) console.error("FAIL " + message);
    failures++;
  }
}

// The raw features of each layer: type and geometry integers, straight from the protobuf.
function rawLayers(bytes) {
  const layers = {};
  new Protobuf(bytes).readFields((tag, _, pbf) => {
    if (tag !== 3) return;
    const layer = { name: "", features: [] };
    pbf.readMessage((ltag, l, lpbf) => {
      if (ltag === 1) l.name = lpbf.readString();
      else if (ltag === 2) {
        const feature = { type: 0, geometry: [], tags: [] };
        lpbf.readMessage((ftag, f, fpbf) => {
          if (ftag === 3) f.type = fpbf.readVarint();
          else if (ftag === 4) fpbf.readPackedVarint(f.geometry);
          else if (ftag === 2) fpbf.readPackedVarint(f.tags);
        }, feature);
        l.features.push(feature);
      }
    }, layer);
    layers[layer.name] = layer;
  }, layers);
  return layers;
}

// Decodes a command stream, checking it as it goes; returns the parts as point lists.
function decodeCommands(geometry, type, where) {
  const parts = [];
  let k = 0, x = 0, y = 0, part = null;
  const zigzag = (n) => (n >>> 1) ^ -(n & 1);
  while (k < geometry.length) {
    const id = geometry[k] & 7, count = geometry[k] >>> 3;
    k++;
    if (id === 7) {
      check(type === 3 && part && count === 1, where + ": ClosePath outside a polygon ring");
      continue;
    }
    check(id === 1 || id === 2, where + ": unknown command " + id);
    check(k + 2 * count <= geometry.length, where + ": command runs past the stream");
    if (id === 1) {
      check(count === 1, where + ": MoveTo of " + count + " points");
      part = [];
      parts.push(part);
    }
    for (let c = 0; c < count; c++) {
      const dx = zigzag(geometry[k++]), dy = zigzag(geometry[k++]);
      if (id === 2) check(dx !== 0 || dy !== 0, where + ": zero-length LineTo");
      x += dx;
      y += dy;
      part.push([x, y]);
    }
  }
  check(k === geometry.length, where + ": leftover integers");
  check(parts.length > 0, where + ": empty feature");
  for (const p of parts) {
    if (type === 2) check(p.length >= 2, where + ": line part of " + p.length + " point(s)");
    if (type === 3) {
      check(p.length >= 3, where + ": ring of " + p.length + " points");
      let area = 0;
      for (let i = 0; i < p.length; i++) {
        const [ax, ay] = p[i], [bx, by] = p[(i + 1) % p.length];
        area += ax * by - bx * ay;
      }
      check(area > 0, where + ": exterior ring not clockwise (area " + area + ")");
    }
  }
  return parts;
}

function recordProperties(record) {
  const values = {};
  const list = record[0];
  for (let k = 0; k + 1 < list.length; k += 2) values[list[k]] = list[k + 1];
  return values;
}

function main() {
  const snapshot = path.join(work, "city.xml");
  fs.writeFileSync(snapshot, execFileSync("python3", [
    path.join(root, "scripts", "generate_snapshot.py"), "--jams", "5000", "--seed", "21"],
    { maxBuffer: 64 << 20 }));
  const png = path.join(work, "png");
  const mvt = path.join(work, "mvt");
  fs.mkdirSync(png, { recursive: true });
  fs.mkdirSync(mvt, { recursive: true });
  const common = ["--grid", "3857", "--threads", "4", "9-17", snapshot];
  execFileSync(binary, [...common, png], { stdio: "ignore" });
  execFileSync(binary, ["--tiles", "mvt", ...common, mvt], { stdio: "ignore" });

  const decoded = [];
  const blank = [];
  let tiles = 0, lines = 0, arrows = 0;
  const jamGeometry = (tile) => {
    const layer = tile.layers.jams;
    const lines = [];
    for (let i = 0; layer && i < layer.length; i++) {
      lines.push(layer.feature(i).loadGeometry().map((ring) => ring.map((q) => [q.x, q.y])));
    }
    return lines;
  };
  for (const z of fs.readdirSync(mvt).filter((n) => /^\d+$/.test(n))) {
    for (const x of fs.readdirSync(path.join(mvt, z))) {
      for (const name of fs.readdirSync(path.join(mvt, z, x))) {
        const y = name.replace(/\.mvt$/, "");
        const key = z + "/" + x + "/" + y;
        const bytes = fs.readFileSync(path.join(mvt, z, x, name));
        tiles++;
        const tile = new VectorTile(new Protobuf(bytes));
        const raw = rawLayers(bytes);
        check(Object.keys(tile.layers).every((n) => n === "jams" || n === "arrows"),
              key + ": layers " + Object.keys(tile.layers));
        const jsonPath = path.join(png, z, x, y + ".js");
        if (!fs.existsSync(jsonPath)) {
          // The PNG run leaves out tiles that draw no pixel: a stroke that reaches the tile
          // by a sliver. Its vector tile is there; the pixel test checks it covers nothing.
          blank.push(key);
          decoded.push({ key, blank: true, jams: jamGeometry(tile), arrows: [] });
          continue;
        }
        const records = JSON.parse(fs.readFileSync(jsonPath, "utf8"));
        // Each piece once: records listed twice (the same text) are one piece.
        const seen = new Set();
        const pieces = records.filter((r) => {
          const text = JSON.stringify(r);
          if (seen.has(text)) return false;
          seen.add(text);
          return true;
        });
        const out = { key, jams: [], arrows: [] };
        // Every piece with a line has its feature, also one shorter than the tile's unit
        // (drawn as a dot): the hover and the picture agree.
        const linePieces = pieces.filter((r) => r.length >= 3).length;
        const lineFeatures = tile.layers.jams ? tile.layers.jams.length : 0;
        check(linePieces === lineFeatures,
              key + ": " + linePieces + " pieces with a line, " + lineFeatures + " jams features");
        for (const layerName of ["jams", "arrows"]) {
          const layer = tile.layers[layerName];
          if (!layer) continue;
          check(layer.version === 2 && layer.extent === 4096, key + ": version/extent");
          let next = 0;  // the next record a feature may belong to
          for (let i = 0; i < layer.length; i++) {
            const feature = layer.feature(i);
            const where = key + " " + layerName + "[" + i + "]";
            const parts = decodeCommands(raw[layerName].features[i].geometry,
                                         raw[layerName].features[i].type, where);
            const p = feature.properties;
            const geometry = feature.loadGeometry().map((ring) => ring.map((q) => [q.x, q.y]));
            if (layerName === "jams") {
              lines++;
              check(feature.type === 2, where + ": not a LineString");
              while (next < pieces.length && String(recordProperties(pieces[next]).ogc_fid) !== String(p.id)) next++;
              check(next < pieces.length, where + ": no record of jam " + p.id + " in order");
              if (next < pieces.length) {
                const r = recordProperties(pieces[next]);
                for (const [k, v] of [["speed", r.speed], ["maxSpeed", r.maxSpeed],
                                      ["region", r.region], ["from", r.from], ["to", r.to],
                                      ["id", r.ogc_fid]]) {
                  check(String(p[k]) === String(v), where + ": " + k + " " + p[k] + " != " + v);
                }
                check(Number.isInteger(p.class) && p.class >= 0 && p.class <= 4, where + ": class");
                check(/^#[0-9a-f]{6}$/.test(p.color), where + ": color " + p.color);
                next++;
              }
              out.jams.push(geometry);
              check(JSON.stringify(geometry) === JSON.stringify(parts), where + ": decoders differ");
            } else {
              arrows++;
              check(feature.type === 3, where + ": not a Polygon");
              check(Number(z) >= 13, where + ": an arrow below zoom 13");
              check(pieces.some((r) => String(recordProperties(r).ogc_fid) === String(p.id)),
                    where + ": arrow of a jam not on the tile");
              out.arrows.push(geometry);
            }
          }
        }
        decoded.push(out);
      }
    }
  }
  fs.writeFileSync(path.join(work, "features.json"), JSON.stringify(decoded));
  console.log("decoded " + tiles + " vector tiles: " + lines + " line features, " + arrows +
              " arrowheads; " + blank.length + " whose PNG tile draws no pixel");
  check(blank.length < tiles / 500, "few tiles without a PNG tile");
  check(tiles > 5000, "a city-sized run (" + tiles + " tiles)");

  // The pixels, in Debian's Python with cairo.
  try {
    const out = execFileSync("/usr/bin/python3", [
      path.join(root, "tests", "integration", "mvt_coverage_test.py"),
      path.join(work, "features.json"), png], { encoding: "utf8" });
    process.stdout.write(out);
  } catch (error) {
    process.stdout.write(String(error.stdout || ""));
    check(false, "the pixel comparison failed");
  }
  if (!failures && !process.argv[3]) fs.rmSync(work, { recursive: true, force: true });
  console.log(failures ? "FAILED (" + failures + ")" : "ok");
  process.exitCode = failures ? 1 : 0;
}

main();
