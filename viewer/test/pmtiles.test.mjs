// Reads PMTiles archives written by jamtiles with the pmtiles npm package, an independent
// reader, and checks each against a directory run of the same snapshot:
//   node test/pmtiles.test.mjs JAMTILES_BINARY
// Three snapshots: the sample; a generated one large enough for leaf directories; a long
// straight road, whose inner tiles are identical images (stored once, as runs).
// - the header: version 3, PNG tiles, clustered, zooms and counts as the tree has them;
// - the directories, parsed here with the package's varint reader: ids ascending, runs not
//   overlapping, every entry inside the tile data, every addressed tile one of the tree's,
//   leaves reached from the root only;
// - every tile of the tree read through PMTiles.getZxy: the same PNG bytes, and from
//   NAME.json.pmtiles the same ".js" bytes; tiles the tree lacks are absent.
import { execFileSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import zlib from "node:zlib";
import { PMTiles, readVarint, tileIdToZxy, zxyToTileId } from "pmtiles";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
const binary = path.resolve(process.argv[2] || path.join(root, "build", "jamtiles"));
let failures = 0;
function check(condition, message) {
  if (!condition) {
    console.error("FAIL " + message);
    failures++;
  }
}

class FileSource {
  constructor(file) {
    this.file = file;
    this.descriptor = fs.openSync(file, "r");
  }
  getKey() { return this.file; }
  async getBytes(offset, length) {
    const buffer = Buffer.alloc(length);
    const got = fs.readSync(this.descriptor, buffer, 0, length, offset);
    const data = buffer.buffer.slice(buffer.byteOffset, buffer.byteOffset + got);
    return { data };
  }
}

function parseDirectory(bytes) {
  const p = { buf: new Uint8Array(bytes), pos: 0 };
  const count = readVarint(p);
  const entries = [];
  let id = 0;
  for (let k = 0; k < count; k++) { id += readVarint(p); entries.push({ tileId: id }); }
  for (const e of entries) e.runLength = readVarint(p);
  for (const e of entries) e.length = readVarint(p);
  entries.forEach((e, k) => {
    const v = readVarint(p);
    e.offset = v === 0 && k > 0 ? entries[k - 1].offset + entries[k - 1].length : v - 1;
  });
  check(p.pos === p.buf.length, "directory has " + (p.buf.length - p.pos) + " bytes left over");
  return entries;
}

function treeTiles(directory) {
  const tiles = new Map();  // "z/x/y" -> { png, js }
  for (const z of fs.readdirSync(directory)) {
    if (!/^\d+$/.test(z)) continue;
    for (const x of fs.readdirSync(path.join(directory, z))) {
      for (const name of fs.readdirSync(path.join(directory, z, x))) {
        const match = /^(\d+)\.png$/.exec(name);
        if (!match) continue;
        const stem = path.join(directory, z, x, match[1]);
        tiles.set(z + "/" + x + "/" + match[1], {
          png: fs.readFileSync(stem + ".png"),
          js: fs.readFileSync(stem + ".js"),
        });
      }
    }
  }
  return tiles;
}

async function checkArchive(archivePath, tree, expect, snapshot) {
  const tiles = treeTiles(tree);
  check(tiles.size > 0, "the tree has tiles");
  const archive = new PMTiles(new FileSource(archivePath));
  const recordsPath = archivePath.replace(/\.pmtiles$/, ".json.pmtiles");
  const records = new PMTiles(new FileSource(recordsPath));
  const header = await archive.getHeader();
  const zooms = [...tiles.keys()].map((key) => Number(key.split("/")[0]));
  check(header.specVersion === 3, "spec version 3");
  check(header.tileType === 2, "tile type png, got " + header.tileType);
  check(header.clustered, "clustered");
  check(header.internalCompression === 2, "gzip directories");
  check(header.minZoom === Math.min(...zooms) && header.maxZoom === Math.max(...zooms),
        "zooms " + header.minZoom + "-" + header.maxZoom);
  check(header.numAddressedTiles === tiles.size,
        "addressed tiles " + header.numAddressedTiles + " != " + tiles.size);
  check(header.numTileContents <= header.numAddressedTiles, "contents within tiles");
  check(header.rootDirectoryOffset + header.rootDirectoryLength <= 16384, "root in 16 KiB");
  check(header.minLon < header.maxLon && header.minLat <= header.maxLat, "bounds");
  const metadata = await archive.getMetadata();
  check(metadata.format === "png" && metadata.type === "overlay", "metadata format/type");
  check(metadata["jamtiles:records"] === path.basename(recordsPath), "metadata names records");
  // The snapshot, as tiles.json names it: the first 128 bits of the file's SHA-256.
  const id = crypto.createHash("sha256").update(fs.readFileSync(snapshot)).digest("hex").slice(0, 32);
  check(metadata["jamtiles:snapshot"] === id && /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/.test(metadata["jamtiles:time"]),
        "metadata names the snapshot: " + metadata["jamtiles:snapshot"] + " " + metadata["jamtiles:time"]);

  // The directories, walked here.
  const raw = fs.readFileSync(archivePath);
  const slice = (offset, length) => raw.subarray(offset, offset + length);
  const root = parseDirectory(zlib.gunzipSync(slice(header.rootDirectoryOffset,
                                                    header.rootDirectoryLength)));
  const entries = [];
  let leaves = 0;
  for (const entry of root) {
    if (entry.runLength > 0) { entries.push(entry); continue; }
    leaves++;
    check(entry.offset + entry.length <= header.leafDirectoryLength, "leaf inside its section");
    const leaf = parseDirectory(zlib.gunzipSync(slice(header.leafDirectoryOffset + entry.offset,
                                                      entry.length)));
    check(leaf.length > 0 && leaf[0].tileId === entry.tileId, "leaf starts at its root id");
    for (const e of leaf) {
      check(e.runLength > 0, "no leaf below a leaf");
      entries.push(e);
    }
  }
  check(entries.length === header.numTileEntries,
        "entries " + entries.length + " != " + header.numTileEntries);
  let addressed = 0, lastEnd = 0, dataEnd = 0;
  for (const e of entries) {
    check(e.tileId >= lastEnd, "ids ascending without overlap at " + e.tileId);
    lastEnd = e.tileId + e.runLength;
    addressed += e.runLength;
    check(e.length > 0 && e.offset + e.length <= header.tileDataLength, "entry inside data");
    // Clustered: each new content follows the ones before it.
    if (e.offset >= dataEnd) {
      check(e.offset === dataEnd, "clustered data without gaps at " + e.tileId);
      dataEnd = e.offset + e.length;
    }
    for (let id = e.tileId; id < e.tileId + e.runLength; id++) {
      const [z, x, y] = tileIdToZxy(id);
      check(tiles.has(z + "/" + x + "/" + y), "addressed tile " + z + "/" + x + "/" + y +
            " is in the tree");
    }
  }
  check(addressed === tiles.size, "addressed " + addressed);
  check(dataEnd === header.tileDataLength, "tile data fully used");

  // Every tile through the package's own lookup.
  for (const [key, files] of tiles) {
    const [z, x, y] = key.split("/").map(Number);
    const image = await archive.getZxy(z, x, y);
    check(image && Buffer.from(image.data).equals(files.png), "PNG of " + key);
    const text = await records.getZxy(z, x, y);
    check(text && Buffer.from(text.data).equals(files.js), "records of " + key);
    const right = (x + 1) + "/" + y;
    if (x + 1 < (1 << z) && !tiles.has(z + "/" + right)) {
      check((await archive.getZxy(z, x + 1, y)) === undefined, "no tile " + z + "/" + right);
    }
    check(zxyToTileId(z, x, y) >= 0, "id");
  }
  const recordsHeader = await records.getHeader();
  check(recordsHeader.tileCompression === 2 && recordsHeader.tileType === 0,
        "records archive: gzip, unknown type");
  check(recordsHeader.numAddressedTiles === tiles.size, "records for every tile");
  console.log(path.basename(archivePath) + ": " + tiles.size + " tiles, " + entries.length +
              " entries, " + header.numTileContents + " contents, " + leaves + " leaves");
  if (expect.leaves) check(leaves > 0, "leaf directories expected");
  if (expect.runs) {
    check(entries.length < tiles.size, "identical neighbours stored as runs");
    check(header.numTileContents < tiles.size, "identical images stored once");
  }
}

function render(snapshot, work, name, threads) {
  const tree = path.join(work, name + "-tree");
  fs.mkdirSync(tree);
  const archive = path.join(work, name + ".pmtiles");
  const common = ["--grid", "3857", "--threads", String(threads), "9-17", snapshot];
  execFileSync(binary, [...common, tree], { stdio: "ignore" });
  execFileSync(binary, ["--format", "pmtiles", ...common, archive], { stdio: "ignore" });
  return { tree, archive };
}

function straightRoad(file) {
  // 0.2 degrees of longitude along one latitude: about 75 tiles of zoom 17 in a row.
  let points = "";
  for (let k = 0; k <= 20; k++) {
    points += '<point lat="51.1300000" lon="' + (71.3 + k * 0.01).toFixed(7) + '"/>';
  }
  fs.writeFileSync(file, '<?xml version="1.0" encoding="UTF-8"?>\n<jams>\n' +
    '<jam speed="20" maxSpeed="60"><from>A</from><to>B</to><region>R</region>' +
    "<geometry><polyline>" + points + "</polyline></geometry></jam>\n</jams>\n");
}

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "jamtiles-pmtiles-"));
  const generated = path.join(work, "generated.xml");
  fs.writeFileSync(generated, execFileSync("python3", [
    path.join(root, "scripts", "generate_snapshot.py"), "--jams", "3000", "--spread", "40000",
    "--seed", "5"], { maxBuffer: 64 << 20 }));
  const road = path.join(work, "road.xml");
  straightRoad(road);
  const cases = [
    ["sample", path.join(root, "examples", "sample.xml"), {}],
    ["generated", generated, { leaves: true }],
    ["road", road, { runs: true }],
  ];
  for (const [name, snapshot, expect] of cases) {
    const { tree, archive } = render(snapshot, work, name, 4);
    await checkArchive(archive, tree, expect, snapshot);
  }
  // The bytes do not depend on the number of workers (the metadata names the records'
  // file, hence the same name in a directory of its own).
  fs.mkdirSync(path.join(work, "one"));
  execFileSync(binary, ["--format", "pmtiles", "--grid", "3857", "--threads", "1", "9-17",
                        generated, path.join(work, "one", "generated.pmtiles")],
               { stdio: "ignore" });
  for (const name of ["generated.pmtiles", "generated.json.pmtiles"]) {
    check(fs.readFileSync(path.join(work, "one", name))
            .equals(fs.readFileSync(path.join(work, name))),
          "1 and 4 workers write the same " + name);
  }
  if (!failures) fs.rmSync(work, { recursive: true, force: true });
  console.log(failures ? "FAILED" : "ok");
  process.exitCode = failures ? 1 : 0;
}

main().catch((error) => { console.error(error); process.exitCode = 1; });
