#!/usr/bin/env python3
"""The archive outputs read back by independent code, and what failed or killed runs do.

    archive_test.py JAMTILES SNAPSHOT.xml

- MBTiles, read with Python's sqlite3 module: the metadata rows, the tiles view with TMS
  rows, every image equal (bytes and decoded pixels) to the same tile of a directory run,
  every jam_records row equal to the tile's ".js" file, identical images stored once.
- A run that fails (too many tiles at the last level) leaves the previous archive byte for
  byte and no temporary file; so does a missing directory.
- Runs killed at random moments (SIGTERM, SIGKILL) never damage the archive at the path;
  SIGTERM leaves no temporary file, and the next complete run removes what SIGKILL left.
"""
import hashlib
import json
import os
import random
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import pngtools  # noqa: E402

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def run(binary, arguments, **kwargs):
    return subprocess.run([binary] + arguments, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, **kwargs)


def tree_tiles(root):
    tiles = {}
    for z in os.listdir(root):
        if not z.isdigit():
            continue
        for x in os.listdir(os.path.join(root, z)):
            for name in os.listdir(os.path.join(root, z, x)):
                if name.endswith(".png"):
                    stem = os.path.join(root, z, x, name[:-4])
                    with open(stem + ".png", "rb") as png, open(stem + ".js", "rb") as js:
                        tiles[(int(z), int(x), int(name[:-4]))] = (png.read(), js.read())
    return tiles


def hidden_files(directory):
    return sorted(n for n in os.listdir(directory) if n.startswith("."))


def pixels(data, work):
    path = os.path.join(work, "tile.png")
    with open(path, "wb") as f:
        f.write(data)
    return pngtools.decoded_rgba(path)


def mbtiles_contents(path):
    """The tiles and records of an MBTiles file, keyed by XYZ numbers."""
    with sqlite3.connect("file:%s?mode=ro" % path, uri=True) as db:
        check(db.execute("PRAGMA integrity_check").fetchone()[0] == "ok", "integrity of " + path)
        images = {(z, x, (1 << z) - 1 - row): data for z, x, row, data in
                  db.execute("SELECT zoom_level, tile_column, tile_row, tile_data FROM tiles")}
        records = {(z, x, (1 << z) - 1 - row): text.encode("utf-8") for z, x, row, text in
                   db.execute("SELECT zoom_level, tile_column, tile_row, records "
                              "FROM jam_records")}
    return images, records


def check_mbtiles(path, tiles, work):
    with sqlite3.connect("file:%s?mode=ro" % path, uri=True) as db:
        metadata = dict(db.execute("SELECT name, value FROM metadata"))
        check(db.execute("PRAGMA application_id").fetchone()[0] == 0x4d504258, "application_id")
        stored, distinct = db.execute(
            "SELECT COUNT(*), COUNT(DISTINCT tile_data) FROM images").fetchone()
        check(stored == distinct, "identical images stored once (%d, %d)" % (stored, distinct))
    zooms = sorted({z for z, _, _ in tiles})
    for key, value in (("format", "png"), ("type", "overlay"), ("name", "jamtiles"),
                       ("minzoom", str(zooms[0])), ("maxzoom", str(zooms[-1]))):
        check(metadata.get(key) == value, "metadata %s = %r" % (key, metadata.get(key)))
    west, south, east, north = map(float, metadata["bounds"].split(","))
    check(-180 <= west < east <= 180 and -85.06 < south <= north < 85.06, "bounds")
    lon, lat, zoom = metadata["center"].split(",")
    check(west <= float(lon) <= east and south <= float(lat) <= north and
          zooms[0] <= int(zoom) <= zooms[-1], "center")
    check("jamtiles:records" in json.loads(metadata["json"]), "json metadata")
    images, records = mbtiles_contents(path)
    check(set(images) == set(tiles), "the tiles view lists the tree's tiles (%d, %d)"
          % (len(images), len(tiles)))
    check(set(records) == set(tiles), "jam_records lists the tree's tiles")
    for key, (png, js) in tiles.items():
        if key not in images:
            continue
        check(images[key] == png, "image of %s" % (key,))
        check(pixels(images[key], work) == pngtools.decoded_rgba(
            os.path.join(work, "tree", "%d/%d/%d.png" % key)), "pixels of %s" % (key,))
        check(records.get(key) == js, "records of %s" % (key,))


def kill_runs(binary, snapshot, path, reference_check, rng, duration):
    directory = os.path.dirname(path)
    left_by_kill = 0
    for attempt in range(16):
        signum = signal.SIGTERM if attempt % 4 == 0 else signal.SIGKILL
        # What earlier SIGKILLs left stays until a run gets as far as its clean-up.
        before = set(hidden_files(directory))
        process = subprocess.Popen([binary, "--grid", "3857", "--format", path.rsplit(".", 1)[1],
                                    "--threads", "4", "9-17", snapshot, path],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, duration * 1.3))
        process.send_signal(signum)
        process.wait()
        reference_check("after a run killed by signal %d" % signum)
        left = set(hidden_files(directory)) - before
        if signum == signal.SIGTERM:
            check(not left, "SIGTERM left %s" % sorted(left))
        else:
            left_by_kill += len(left)
    check(run(binary, ["--grid", "3857", "--format", path.rsplit(".", 1)[1], "9-17", snapshot,
                       path]).returncode == 0, "a complete run after the kills")
    check(not hidden_files(directory), "after a complete run: %s" % hidden_files(directory))
    reference_check("after the complete run")
    return left_by_kill


def main():
    binary, snapshot = sys.argv[1], sys.argv[2]
    rng = random.Random(int(os.environ.get("KILL_TEST_SEED", "11")))
    work = tempfile.mkdtemp(prefix="jamtiles-archive-")
    tree = os.path.join(work, "tree")
    os.mkdir(tree)
    check(run(binary, ["--grid", "3857", "--threads", "3", "9-17", snapshot, tree])
          .returncode == 0, "directory run")
    tiles = tree_tiles(tree)

    archives = os.path.join(work, "archives")
    os.mkdir(archives)
    mbtiles = os.path.join(archives, "jams.mbtiles")
    pmtiles = os.path.join(archives, "jams.pmtiles")
    start = time.monotonic()
    check(run(binary, ["--grid", "3857", "--format", "mbtiles", "--threads", "3", "9-17",
                       snapshot, mbtiles]).returncode == 0, "mbtiles run")
    duration = time.monotonic() - start
    check_mbtiles(mbtiles, tiles, work)
    check(run(binary, ["--grid", "3857", "--format", "pmtiles", "9-17", snapshot, pmtiles])
          .returncode == 0, "pmtiles run")
    check(not hidden_files(archives), "complete runs leave no temporary file")

    # Every output has its TileJSON document, naming the snapshot: beside an archive,
    # NAME.tiles.json; in MBTiles also as metadata rows.
    with open(snapshot, "rb") as f:
        snapshot_id = hashlib.sha256(f.read()).hexdigest()[:32]
    with open(os.path.join(archives, "jams.tiles.json")) as f:
        document = json.load(f)
    check(document["tilejson"] == "3.0.0" and document["jamtiles:snapshot"] == snapshot_id and
          document["tiles"] == ["{z}/{x}/{y}.png"], "jams.tiles.json: %s" % document)
    with sqlite3.connect("file:%s?mode=ro" % mbtiles, uri=True) as db:
        rows = dict(db.execute("SELECT name, value FROM metadata"))
    check(rows.get("jamtiles:snapshot") == snapshot_id and
          json.loads(rows["json"]).get("jamtiles:snapshot") == snapshot_id, "MBTiles snapshot id")
    published = os.path.join(archives, "published.pmtiles")
    check(run(binary, ["--grid", "3857", "--format", "pmtiles", "--public-url",
                       "https://tiles.example.org/jams/", "9-12", snapshot, published])
          .returncode == 0, "pmtiles run with --public-url")
    with open(os.path.join(archives, "published.tiles.json")) as f:
        document = json.load(f)
    check(document["tiles"] == ["https://tiles.example.org/jams/{z}/{x}/{y}.png"] and
          document["jamtiles:json"] == ["https://tiles.example.org/jams/{z}/{x}/{y}.js"],
          "published.tiles.json: %s" % document)

    # A failed run keeps the previous archive as it was.
    saved = {}
    for path in (mbtiles, pmtiles, pmtiles.replace(".pmtiles", ".json.pmtiles")):
        with open(path, "rb") as f:
            saved[path] = f.read()
    for path in (mbtiles, pmtiles):
        result = run(binary, ["--grid", "3857", "--format", path.rsplit(".", 1)[1],
                              "--max-tiles", "60", "9-17", snapshot, path])
        check(result.returncode == 1 and b"Too many tiles at zoom" in result.stderr,
              "too many tiles fails: %r" % result.stderr)
    for path, data in saved.items():
        with open(path, "rb") as f:
            check(f.read() == data, "a failed run left %s as it was" % path)
    check(not hidden_files(archives), "a failed run leaves no temporary file: %s"
          % hidden_files(archives))
    result = run(binary, ["--grid", "3857", "--format", "mbtiles", "9", snapshot,
                          os.path.join(work, "missing", "jams.mbtiles")])
    check(result.returncode == 1 and b"MBTiles - Failed to create" in result.stderr,
          "a missing directory: %r" % result.stderr)

    # Killed runs: the archive at the path stays a whole snapshot, this one or the last.
    reference_images, reference_records = mbtiles_contents(mbtiles)

    def mbtiles_whole(when):
        images, records = mbtiles_contents(mbtiles)
        check(images == reference_images and records == reference_records,
              "the MBTiles archive is whole " + when)

    def pmtiles_whole(when):
        for path, data in saved.items():
            if path != mbtiles:
                with open(path, "rb") as f:
                    # The same snapshot gives the same bytes, so old and new are equal.
                    check(f.read() == data, "%s is whole %s" % (os.path.basename(path), when))

    left = kill_runs(binary, snapshot, mbtiles, mbtiles_whole, rng, duration)
    left += kill_runs(binary, snapshot, pmtiles, pmtiles_whole, rng, duration)
    print("%d tiles; temporary files seen after SIGKILL: %d" % (len(tiles), left))
    subprocess.run(["rm", "-rf", work])
    for failure in failures[:20]:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
