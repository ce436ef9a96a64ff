#!/usr/bin/env python3
"""Joins the tiles of one zoom level of an output tree into one PNG on a white background,
north up, for looking at a rendering:  scripts/mosaic.py OUTDIR ZOOM result.png"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from pngtools import read_png, write_png  # noqa: E402


def main():
    root, zoom, target = sys.argv[1], sys.argv[2], sys.argv[3]
    directory = os.path.join(root, zoom)
    tiles = {}
    for name in os.listdir(directory):
        m = re.fullmatch(r"(-?\d+)_(-?\d+)\.png", name)
        if m:
            tiles[(int(m.group(1)), int(m.group(2)))] = os.path.join(directory, name)
    cols = [c for c, _ in tiles]
    rows = [r for _, r in tiles]
    c0, c1, r0, r1 = min(cols), max(cols), min(rows), max(rows)
    width, height = (c1 - c0 + 1) * 256, (r1 - r0 + 1) * 256
    image = [[(255, 255, 255, 255)] * width for _ in range(height)]
    for (c, r), path in tiles.items():
        _, _, pixels = read_png(path)
        ox, oy = (c - c0) * 256, (r1 - r) * 256  # rows grow northward
        for y in range(256):
            line = image[oy + y]
            for x, (red, green, blue, alpha) in enumerate(pixels[y]):
                if alpha:
                    a = alpha / 255.0
                    line[ox + x] = (int(red * a + 255 * (1 - a)), int(green * a + 255 * (1 - a)),
                                    int(blue * a + 255 * (1 - a)), 255)
    write_png(target, width, height, image)
    print("%dx%d tiles -> %s" % (c1 - c0 + 1, r1 - r0 + 1, target))


if __name__ == "__main__":
    main()
