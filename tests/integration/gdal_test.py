#!/usr/bin/env python3
"""Our archives and vector trees read by GDAL (Debian's gdal-bin).

    gdal_test.py JAMTILES SNAPSHOT.xml

- Raster MBTiles: GDAL puts each level's origin at the metadata's bounds, so they are
  snapped outward to the pixels of the coarsest level (and so of every level); at every
  level, gdal_translate -projwin of each tile's extent (-oo ZOOM_LEVEL) gives exactly the
  tile's pixels.
- A vector tree: GDAL's MVT driver reads one zoom level of it (MVT:TREE/ZOOM with
  -oo TILE_EXTENSION=mvt), with the layer schemas of TREE/metadata.json; its feature counts
  are those of our own reading of the tiles.
"""
import glob
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)
from checks import Failures  # noqa: E402
from mvt_tools import layers  # noqa: E402
from pngtools import read_png  # noqa: E402

failures = Failures()
check = failures.check
EDGE = 20037508.342789244  # the web grid's half width, metres


def raster_test(binary, snapshot, work):
    tree, archive = os.path.join(work, "tree"), os.path.join(work, "jams.mbtiles")
    os.mkdir(tree)
    subprocess.run([binary, "--grid", "3857", "9-17", snapshot, tree], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run([binary, "--grid", "3857", "--format", "mbtiles", "9-17", snapshot, archive],
                   check=True, stdout=subprocess.DEVNULL)
    for zoom in range(9, 18):
        pngs = sorted(glob.glob(os.path.join(tree, str(zoom), "*", "*.png")))
        size = 2 * EDGE / 2 ** zoom
        tiles = differ = 0
        for png in pngs:
            x, y = int(png.split(os.sep)[-2]), int(os.path.basename(png)[:-4])
            west, north = -EDGE + x * size, EDGE - y * size
            out = os.path.join(work, "gdal-%d-%d-%d.png" % (zoom, x, y))
            # The level itself (ZOOM_LEVEL), a tile's extent, 256 x 256 pixels.
            result = subprocess.run(["gdal_translate", "-q", "-of", "PNG", "-oo",
                                     "ZOOM_LEVEL=%d" % zoom, "-projwin", repr(west), repr(north),
                                     repr(west + size), repr(north - size), archive, out],
                                    capture_output=True, text=True)
            check(result.returncode == 0, "gdal_translate %d/%d/%d: %s" % (zoom, x, y, result.stderr))
            if result.returncode:
                continue
            gdal_width, gdal_height, gdal = read_png(out)
            _, _, ours = read_png(png)
            covered = differing = 0
            for row_gdal, row_ours in zip(gdal, ours):
                for a, b in zip(row_gdal, row_ours):
                    if a[3] or b[3]:
                        covered += 1
                        differing += tuple(a) != tuple(b)
            tiles += 1
            wrong = (gdal_width, gdal_height) != (256, 256) or covered == 0 or differing > 0
            differ += wrong
            check(not wrong, "tile %d/%d/%d through GDAL (%dx%d) differs on %d of %d pixels" % (
                zoom, x, y, gdal_width, gdal_height, differing, covered))
        check(tiles > 0, "zoom %d: no tile compared" % zoom)
        print("zoom %d through gdal_translate: %d of %d tiles differ" % (zoom, differ, tiles))


def vector_test(binary, snapshot, work):
    tree = os.path.join(work, "vector")
    os.mkdir(tree)
    subprocess.run([binary, "--grid", "3857", "--tiles", "mvt", "13-14", snapshot, tree],
                   check=True, stdout=subprocess.DEVNULL)
    check(os.path.exists(os.path.join(tree, "metadata.json")), "no metadata.json")
    for zoom in (13, 14):
        ours = {"jams": 0, "arrows": 0}
        for path in glob.glob(os.path.join(tree, str(zoom), "*", "*.mvt")):
            for name, features in layers(path).items():
                ours[name] = ours.get(name, 0) + len(features)
        result = subprocess.run(["ogrinfo", "-ro", "-so", "-oo", "TILE_EXTENSION=mvt",
                                 "MVT:%s/%d" % (tree, zoom), "jams", "arrows"],
                                capture_output=True, text=True)
        check(result.returncode == 0, "ogrinfo on zoom %d: %s" % (zoom, result.stderr[-300:]))
        counts = dict(re.findall(r"Layer name: (\w+).*?Feature Count: (\d+)", result.stdout, re.S))
        check({k: int(v) for k, v in counts.items()} == ours,
              "zoom %d: GDAL counts %s, ours %s" % (zoom, counts, ours))
        check("speed: " in result.stdout and "class: " in result.stdout,
              "zoom %d: GDAL does not see the layers' fields" % zoom)
        print("zoom %d through ogrinfo: %s" % (zoom, counts))


def main():
    binary, snapshot = sys.argv[1:3]
    work = tempfile.mkdtemp(prefix="jamtiles-gdal-")
    try:
        raster_test(binary, snapshot, work)
        vector_test(binary, snapshot, work)
    finally:
        code = failures.report(work)
    return code


if __name__ == "__main__":
    sys.exit(main())
