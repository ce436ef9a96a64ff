#!/usr/bin/env python3
"""The TileJSON bounds cover every tile written: a client that asks for no tile outside
them (MapLibre) misses none.

    bounds_test.py JAMTILES SNAPSHOT.xml

For the web grid and the default grid, at scale 1 and 2, with and without a style that
outlines its lines, the sample snapshot and a jam drawn a pixel from a tile's corner (so
that its offset line and cap reach into a tile that holds no vertex), and a jam across the
antimeridian (drawn at both edges of the world): every tile of
the tree (.png, .js, .mvt), and every tile of an MBTiles archive of it, lies within the
bounds of tiles.json as MapLibre counts tiles within bounds; the bounds hold the vertices;
tiles.json, the archive's document, the PMTiles header and `jamtiles serve`'s /tiles.json
say the same bounds.
"""
import json
import math
import os
import re
import sqlite3
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Failures  # noqa: E402
from served import Server, snapshot_id  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
failures = Failures()
check = failures.check

# The default grid's ellipsoid and its 15-digit pi, as the program has them.
A = 6378137.0
E = 0.08181919131086976
PI15 = 3.14159265358979
WEB_LIMIT = 85.0511287798


def web_tile_range(bounds, zoom):
    """The tiles MapLibre asks for within bounds (its TileBounds): x and y half-open."""
    west, south, east, north = bounds
    n = 2 ** zoom

    def x_of(lon):
        return (lon + 180) / 360 * n

    def y_of(lat):
        s = math.sin(math.radians(lat))
        return (0.5 - 0.25 * math.log((1 + s) / (1 - s)) / math.pi) * n

    return (math.floor(x_of(west)), math.ceil(x_of(east)),
            math.floor(y_of(min(north, WEB_LIMIT))), math.ceil(y_of(max(south, -WEB_LIMIT))))


def ellipsoidal_y(lat):
    phi = math.radians(max(-89.5, min(89.5, lat)))
    s = E * math.sin(phi)
    return A * math.log(math.tan(math.pi / 4 + phi / 2) * ((1 - s) / (1 + s)) ** (E / 2))


def default_tile_range(bounds, zoom):
    """The default grid's columns and rows (from longitude 0 east, from the equator north)
    that meet bounds: half-open."""
    west, south, east, north = bounds
    tile = 2 * PI15 * A / 2 ** zoom
    return (math.floor(math.radians(west) * A / tile), math.ceil(math.radians(east) * A / tile),
            math.floor(ellipsoidal_y(south) / tile), math.ceil(ellipsoidal_y(north) / tile))


def written_tiles(tree, web):
    pattern = re.compile(r"^(\d+)/(-?\d+)/(\d+)(@2x)?\.(png|js|mvt)$" if web else
                         r"^(\d+)/(-?\d+)_(-?\d+)(@2x)?\.(png|js)$")
    tiles = set()
    for directory, _, names in os.walk(tree):
        for name in names:
            found = pattern.match(os.path.relpath(os.path.join(directory, name), tree))
            if found:
                tiles.add((int(found.group(1)), int(found.group(2)), int(found.group(3))))
    return tiles


def outside(tiles, bounds, web):
    """The tiles that a client of bounds would never ask for."""
    missed = []
    for zoom, x, y in sorted(tiles):
        x0, x1, y0, y1 = (web_tile_range if web else default_tile_range)(bounds, zoom)
        if not (x0 <= x < x1 and y0 <= y < y1):
            missed.append("%d/%d/%d" % (zoom, x, y))
    return missed


def vertex_box(snapshot):
    with open(snapshot, encoding="utf-8", errors="replace") as f:
        text = f.read()
    points = [(float(lat), float(lon)) for lat, lon in
              re.findall(r'<(?:p|point) lat="([^"]+)" lon="([^"]+)"', text)]
    return (min(p[1] for p in points), min(p[0] for p in points),
            max(p[1] for p in points), max(p[0] for p in points))


def corner_snapshot(path):
    """One jam starting a pixel from the south-east corner of tile 17/91444/48047 (web
    grid) and leaving north-westward: its offset line and round cap reach the tiles east,
    south and south-east of it, which hold no vertex."""
    n = 2 ** 17

    def lon(x):
        return x / n * 360 - 180

    def lat(y):
        return math.degrees(math.atan(math.sinh(math.pi * (1 - 2 * y / n))))

    x, y = 91444, 48047
    points = [(x + 1 - 1 / 256, y + 1 - 1 / 256), (x + 0.70, y + 0.80), (x + 0.30, y + 0.50)]
    vertices = "".join('<p lat="%.10f" lon="%.10f"/>' % (lat(py), lon(px)) for px, py in points)
    with open(path, "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<jams>\n<jam speed="0" maxSpeed="60">'
                "<from>A</from><to>B</to><region>R</region><geometry><polyline>%s</polyline>"
                "</geometry></jam>\n</jams>\n" % vertices)


def antimeridian_snapshot(path):
    """One jam from 179.9 east across the antimeridian to 179.9 west, at 65 north: its line
    is drawn on the tiles at both edges of the world."""
    with open(path, "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n<jams>\n<jam speed="0" maxSpeed="60">'
                "<from>A</from><to>B</to><region>R</region><geometry><polyline>"
                '<p lat="65.0" lon="179.9"/><p lat="65.01" lon="-179.9"/>'
                "</polyline></geometry></jam>\n</jams>\n")


def run(binary, *arguments):
    result = subprocess.run([binary] + list(arguments), capture_output=True, text=True)
    check(result.returncode == 0, "%s: exit %d\n%s" % (" ".join(arguments), result.returncode,
                                                        result.stderr[-500:]))
    return result.returncode == 0


def tree_case(binary, snapshot, work, name, options):
    tree = os.path.join(work, name)
    os.mkdir(tree)
    web = "3857" in options
    if not run(binary, *(options + ["9-17", snapshot, tree])):
        return None
    with open(os.path.join(tree, "tiles.json")) as f:
        document = json.load(f)
    bounds = document["bounds"]
    box = vertex_box(snapshot)
    check(bounds[0] <= box[0] and bounds[1] <= box[1] and bounds[2] >= box[2] and
          bounds[3] >= box[3], "%s: bounds %s do not hold the vertices %s" % (name, bounds, box))
    tiles = written_tiles(tree, web)
    check(len(tiles) > 0, "%s: no tile written" % name)
    missed = outside(tiles, bounds, web)
    check(not missed, "%s: %d of %d tiles outside the bounds %s: %s" % (
        name, len(missed), len(tiles), bounds, missed[:8]))
    print("%s: %d tiles within %s" % (name, len(tiles), bounds))
    return bounds


def archive_case(binary, snapshot, work, label, bounds):
    archive = os.path.join(work, label + ".mbtiles")
    if not run(binary, "--grid", "3857", "--format", "mbtiles", "9-17", snapshot, archive):
        return
    with open(os.path.join(work, label + ".tiles.json")) as f:
        document = json.load(f)
    check(document["bounds"] == bounds, "archive's document: %s, tree's %s" % (
        document["bounds"], bounds))
    with sqlite3.connect(archive) as db:
        metadata = dict(db.execute("SELECT name, value FROM metadata"))
        rows = db.execute("SELECT zoom_level, tile_column, tile_row FROM tiles").fetchall()
    tiles = {(z, x, 2 ** z - 1 - row) for z, x, row in rows}
    written = tuple(float(v) for v in metadata["bounds"].split(","))
    missed = outside(tiles, written, True)
    check(not missed, "MBTiles: %d of %d tiles outside its bounds %s: %s" % (
        len(missed), len(tiles), written, missed[:8]))


def pmtiles_case(binary, snapshot, work, label, bounds):
    archive = os.path.join(work, label + ".pmtiles")
    if not run(binary, "--grid", "3857", "--format", "pmtiles", "9-17", snapshot, archive):
        return
    with open(archive, "rb") as f:
        header = f.read(127)
    written = [v / 1e7 for v in struct.unpack_from("<4i", header, 102)]
    check(all(abs(a - b) < 1e-9 for a, b in zip(written, bounds)),
          "PMTiles header bounds %s, the tree's %s" % (written, bounds))


def server_case(binary, snapshot, bounds):
    with Server(binary, snapshot, "--grid", "3857") as server:
        check(server.wait_for(snapshot_id(snapshot)), "serve loads no snapshot")
        status, _, body = server.get("/tiles.json")
    check(status == 200, "serve's /tiles.json: %d" % status)
    served = json.loads(body) if status == 200 else {"bounds": None}
    check(served["bounds"] == bounds, "serve's /tiles.json bounds %s, the tree's %s" % (
        served["bounds"], bounds))


def main():
    binary, sample = sys.argv[1:3]
    work = tempfile.mkdtemp(prefix="jamtiles-bounds-")
    try:
        corner = os.path.join(work, "corner.xml")
        corner_snapshot(corner)
        dark = os.path.join(ROOT, "styles", "dark.json")
        across = os.path.join(work, "antimeridian.xml")
        antimeridian_snapshot(across)
        for label, snapshot in (("sample", sample), ("corner", corner), ("antimeridian", across)):
            cases = [
                ("web", ["--grid", "3857"]),
                ("web-2x", ["--grid", "3857", "--scale", "2"]),
                ("web-mvt", ["--grid", "3857", "--tiles", "mvt"]),
                ("web-outlined", ["--grid", "3857", "--style", dark]),
                ("default", ["--grid", "3395"]),
                ("default-outlined", ["--grid", "3395", "--style", dark]),
            ]
            found = {}
            for name, options in cases:
                found[name] = tree_case(binary, snapshot, work, label + "-" + name, options)
            check(found["web"] == found["web-mvt"],
                  "%s: the bounds of PNG and vector tiles differ: %s" % (label, found))
            if found["web"]:
                archive_case(binary, snapshot, work, label, found["web"])
                pmtiles_case(binary, snapshot, work, label, found["web"])
                server_case(binary, snapshot, found["web"])
    finally:
        code = failures.report(work)
    return code


if __name__ == "__main__":
    sys.exit(main())
