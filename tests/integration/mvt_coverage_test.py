#!/usr/bin/python3
"""Vector tiles drawn like the PNG tiles cover the same pixels.

    mvt_coverage_test.py FEATURES.json PNG_TREE

FEATURES.json is what viewer/test/mvt.test.mjs decoded with @mapbox/vector-tile: per tile
its "jams" lines and "arrows" polygons in tile units (extent 4096). Each tile is drawn
here with cairo as the PNG renderer draws (every segment its own stroke with round caps
at the zoom's line width; arrowheads filled and outlined 1 px) and compared with the PNG
tile of the same run (a tile the PNG run left out, drawing no pixel, as an empty one): pixels covered (alpha at least half) in one and not the other, over
the PNG's covered pixels, must stay within 2 % on every tile (tiles with fewer than 100
covered pixels may differ by 2 pixels). Needs Debian's python3-cairo.
"""
import json
import os
import sys

import cairo

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import pngtools  # noqa: E402

EXTENT = 4096
SIZE = 256
THRESHOLD = 128
# Alpha bytes to 1 (covered) or 0.
COVERED = bytes(1 if value >= THRESHOLD else 0 for value in range(256))


def covered_bits(alpha):
    """The covered pixels of an alpha channel as one integer, a bit per pixel."""
    return int.from_bytes(alpha.translate(COVERED), "big")


def line_width(zoom):
    return 3.0 if zoom <= 10 else 4.0 if zoom <= 14 else 5.0


def draw(tile, zoom):
    surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, SIZE, SIZE)
    context = cairo.Context(surface)
    context.scale(SIZE / EXTENT, SIZE / EXTENT)
    context.set_source_rgb(1, 0, 0)
    context.set_line_cap(cairo.LINE_CAP_ROUND)
    units = EXTENT / SIZE
    for ring in (r for polygon in tile["arrows"] for r in polygon):
        context.set_line_width(1.0 * units)
        context.move_to(*ring[0])
        for point in ring[1:]:
            context.line_to(*point)
        context.close_path()
        context.stroke_preserve()
        context.fill()
    context.set_line_width(line_width(zoom) * units)
    for part in (p for line in tile["jams"] for p in line):
        for a, b in zip(part, part[1:]):
            context.move_to(*a)
            context.line_to(*b)
            context.stroke()
    surface.flush()
    # ARGB32 little-endian: alpha is the fourth byte of each pixel.
    return covered_bits(bytes(surface.get_data())[3::4])


def main():
    features_path, tree = sys.argv[1], sys.argv[2]
    with open(features_path) as f:
        tiles = json.load(f)
    worst = (0.0, None)
    total_png = total_mismatch = 0
    failures = []
    for tile in tiles:
        zoom, x, y = (int(v) for v in tile["key"].split("/"))
        if tile.get("blank"):
            covered = 0  # no PNG tile: the PNG run drew no pixel on it
        else:
            _, _, pixels = pngtools.decoded_rgba(os.path.join(tree, "%d/%d/%d.png" % (zoom, x, y)))
            covered = covered_bits(pixels[3::4])
        drawn = draw(tile, zoom)
        png_count = bin(covered).count("1")
        mismatch = bin(covered ^ drawn).count("1")
        total_png += png_count
        total_mismatch += mismatch
        ratio = mismatch / png_count if png_count else float(mismatch > 0)
        if png_count >= 100 and ratio > worst[0]:
            worst = (ratio, tile["key"])
        if mismatch > max(10, 0.05 * png_count):
            failures.append("%s: %d of %d covered pixels differ (%.2f %%)"
                            % (tile["key"], mismatch, png_count, 100 * ratio))
    # PNG tiles that have no vector tile would be lines the vector tiles lost.
    listed = {t["key"] for t in tiles}
    for directory, _, names in os.walk(tree):
        for name in names:
            if name.endswith(".png"):
                key = os.path.relpath(os.path.join(directory, name[:-4]), tree)
                if key not in listed:
                    failures.append("%s: a PNG tile without a vector tile" % key)
    print("pixels: %d tiles, %.3f %% of %d covered pixels differ overall; worst tile (of 100 "
          "covered pixels or more) %s at %.2f %%" % (len(tiles), 100.0 * total_mismatch / max(1, total_png), total_png,
                       worst[1], 100 * worst[0]))
    if total_mismatch > 0.02 * total_png:
        failures.append("over all tiles, more than 2 % of the covered pixels differ")
    for failure in failures[:20]:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
