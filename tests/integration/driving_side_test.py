#!/usr/bin/env python3
"""Left-hand traffic is the mirror image of right-hand traffic, and a mixed snapshot draws
each region on its own side.

    driving_side_test.py JAMTILES SNAPSHOT.xml

- The mirror: every longitude of the snapshot becomes -lon (a mirror across the prime
  meridian, which on the web grid mirrors x exactly) and the mirror is rendered with
  --driving-side left. Each of its tiles, column x mapped to 2^z - 1 - x and pixels
  flipped left to right, is the original right-hand tile: the same coverage (alpha above
  or below one half in both) on at least 99 % of the pixels either covers, the same
  number of pieces within 1 %, the same number of arrowheads (vector tiles' "arrows").
- The mixed snapshot: with --left-hand-regions naming one region, every .js record of a
  jam equals, tile by tile, the record of that jam in a run of the whole snapshot with
  the driving side of its region (arrows look only at jams of their own region).
- The documents say which side: tiles.json's "jamtiles:driving_side", the MBTiles json
  row, the PMTiles metadata.
"""
import gzip
import json
import os
import re
import sqlite3
import struct
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pngtools import read_png  # noqa: E402
from checks import Failures  # noqa: E402
from mvt_tools import layers  # noqa: E402

failures = Failures()
check = failures.check


def render(binary, options, snapshot, out):
    os.mkdir(out)
    subprocess.run([binary, "--grid", "3857", *options, "9-17", snapshot, out], check=True,
                   stdout=subprocess.DEVNULL)


def tiles(root, extension):
    """{(z, x, y): path} of the tree's files with the extension."""
    found = {}
    for directory, _, names in os.walk(root):
        for name in names:
            if name.endswith(extension):
                path = os.path.join(directory, name)
                z, x, y = os.path.relpath(path, root)[:-len(extension)].split(os.sep)
                found[(int(z), int(x), int(y))] = path
    return found


def records(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def arrowheads(path):
    return len(layers(path).get("arrows", []))


def mirror_test(binary, snapshot, work):
    with open(snapshot, encoding="utf-8") as f:
        text = f.read()
    mirrored = re.sub(r'lon="(-?)([0-9.]+)"', lambda m: 'lon="%s%s"' % (
        "" if m.group(1) else "-", m.group(2)), text)
    mirror_path = os.path.join(work, "mirror.xml")
    with open(mirror_path, "w", encoding="utf-8") as f:
        f.write(mirrored)
    right, left = os.path.join(work, "right"), os.path.join(work, "left")
    render(binary, [], snapshot, right)
    render(binary, ["--driving-side", "left"], mirror_path, left)
    right_png, left_png = tiles(right, ".png"), tiles(left, ".png")
    mapped = {(z, (1 << z) - 1 - x, y): path for (z, x, y), path in left_png.items()}
    check(set(mapped) == set(right_png), "the mirror's tiles are not the mirrored tiles: %s" % (
        sorted(set(mapped) ^ set(right_png))[:5]))
    covered = agree = 0
    for key in set(mapped) & set(right_png):
        _, _, original = read_png(right_png[key])
        _, _, mirror = read_png(mapped[key])
        for row_a, row_b in zip(original, mirror):
            for a, b in zip(row_a, reversed(row_b)):
                if a[3] == 0 and b[3] == 0:
                    continue
                covered += 1
                agree += (a[3] > 127) == (b[3] > 127)
    share = agree / max(1, covered)
    check(covered > 1000 and share >= 0.99,
          "coverage agrees on %.4f of %d jam pixels (at least 0.99)" % (share, covered))
    pieces_right = sum(len(records(p)) for p in tiles(right, ".js").values())
    pieces_left = sum(len(records(p)) for p in tiles(left, ".js").values())
    check(abs(pieces_right - pieces_left) <= 0.01 * pieces_right,
          "pieces: %d right-hand, %d mirrored left-hand" % (pieces_right, pieces_left))
    with open(os.path.join(left, "tiles.json")) as f:
        check(json.load(f).get("jamtiles:driving_side") == "left", "tiles.json says left")
    right_mvt, left_mvt = os.path.join(work, "right-mvt"), os.path.join(work, "left-mvt")
    render(binary, ["--tiles", "mvt"], snapshot, right_mvt)
    render(binary, ["--tiles", "mvt", "--driving-side", "left"], mirror_path, left_mvt)
    arrows_right = sum(arrowheads(p) for p in tiles(right_mvt, ".mvt").values())
    arrows_left = sum(arrowheads(p) for p in tiles(left_mvt, ".mvt").values())
    check(arrows_right > 0 and arrows_right == arrows_left,
          "arrowheads: %d right-hand, %d mirrored left-hand" % (arrows_right, arrows_left))
    print("mirror: coverage agrees on %.4f of %d jam pixels; pieces %d / %d; arrowheads %d / %d"
          % (share, covered, pieces_right, pieces_left, arrows_right, arrows_left))


def regions_of(snapshot):
    """The region of each jam, by its position in the file (the records' ogc_fid)."""
    with open(snapshot, encoding="utf-8") as f:
        text = f.read()
    return [re.search(r"<region>(.*?)</region>", jam).group(1)
            for jam in re.findall(r"<jam\b.*?</jam>", text, re.S)]


def records_by_jam(root, wanted_ids):
    """{(tile, ogc_fid): [records]} of the jams wanted."""
    found = {}
    for key, path in tiles(root, ".js").items():
        for record in records(path):
            properties = record[0]
            jam = int(properties[properties.index("ogc_fid") + 1])
            if jam in wanted_ids:
                found.setdefault((key, jam), []).append(record)
    return found


def mixed_test(binary, snapshot, work):
    regions = regions_of(snapshot)
    names = sorted(set(regions))
    check(len(names) >= 2, "the snapshot has two regions")
    left_region = names[0]
    region_file = os.path.join(work, "left-regions.txt")
    with open(region_file, "w", encoding="utf-8") as f:
        f.write(left_region + "\n")
    mixed, left, right = (os.path.join(work, n) for n in ("mixed", "all-left", "all-right"))
    render(binary, ["--left-hand-regions", region_file], snapshot, mixed)
    render(binary, ["--driving-side", "left"], snapshot, left)
    render(binary, ["--driving-side", "right"], snapshot, right)
    left_ids = {k for k, r in enumerate(regions) if r == left_region}
    right_ids = set(range(len(regions))) - left_ids
    got_left, want_left = records_by_jam(mixed, left_ids), records_by_jam(left, left_ids)
    got_right, want_right = records_by_jam(mixed, right_ids), records_by_jam(right, right_ids)
    check(got_left and got_left == want_left,
          "the left-hand region's records differ from the all-left run's (%d, %d)" % (
              len(got_left), len(want_left)))
    check(got_right and got_right == want_right,
          "the other region's records differ from the all-right run's (%d, %d)" % (
              len(got_right), len(want_right)))
    check(got_left != records_by_jam(right, left_ids), "the left-hand region drew on the right")
    with open(os.path.join(mixed, "tiles.json"), encoding="utf-8") as f:
        document = json.load(f)
    check(document.get("jamtiles:driving_side") == "mixed" and
          document.get("jamtiles:left_hand_regions") == [left_region],
          "tiles.json says mixed, with the region")
    print("mixed: %d left-hand and %d right-hand jam records as their side's runs" % (
        len(got_left), len(got_right)))


def archive_metadata_test(binary, snapshot, work):
    """The archives' metadata say the side too."""
    mbtiles = os.path.join(work, "left.mbtiles")
    subprocess.run([binary, "--grid", "3857", "--format", "mbtiles", "--driving-side", "left",
                    "13", snapshot, mbtiles], check=True, stdout=subprocess.DEVNULL)
    with sqlite3.connect(mbtiles) as db:
        row = db.execute("SELECT value FROM metadata WHERE name = 'json'").fetchone()
    check(json.loads(row[0]).get("jamtiles:driving_side") == "left", "MBTiles json says left")
    pmtiles = os.path.join(work, "left.pmtiles")
    subprocess.run([binary, "--grid", "3857", "--format", "pmtiles", "--driving-side", "left",
                    "13", snapshot, pmtiles], check=True, stdout=subprocess.DEVNULL)
    with open(pmtiles, "rb") as f:
        header = f.read(127)
        offset, length = struct.unpack("<QQ", header[24:40])
        f.seek(offset)
        metadata = f.read(length)
    if header[97] == 2:  # gzip
        metadata = gzip.decompress(metadata)
    check(json.loads(metadata).get("jamtiles:driving_side") == "left", "PMTiles metadata says left")


def main():
    binary, snapshot = sys.argv[1:3]
    work = tempfile.mkdtemp(prefix="jamtiles-side-")
    try:
        mirror_test(binary, snapshot, work)
        mixed_test(binary, snapshot, work)
        archive_metadata_test(binary, snapshot, work)
    finally:
        code = failures.report(work)
    return code


if __name__ == "__main__":
    sys.exit(main())
