#!/usr/bin/env python3
"""The web grid puts known points where PROJ does.

    proj_points_test.py PROJECT_POINTS

For a table of points over both hemispheres, both sides of Greenwich and the antimeridian
and near the latitude limit, PROJ's cs2cs gives the EPSG:3857 metres; the XYZ tile and
pixel follow from the standard formulas. The program's calculus (through the
project_points tool) must agree to 0.01 px at every zoom 9..17, at scale 1 and 2.
"""
import math
import subprocess
import sys

HALF_WORLD = 20037508.342789244
POINTS = [  # longitude, latitude
    (71.43, 51.13), (-87.63, 41.88), (-56.16, -34.90), (100.50, 13.75), (26.21, -29.12),
    (-122.42, 37.77), (0.0, 0.0), (0.0001, -0.0001), (-0.0001, 0.0001), (179.9999, 65.0),
    (-179.9999, 65.0), (179.5, -16.5), (-179.5, -16.5), (12.5, 85.05), (-12.5, -85.05),
    (45.0, 84.9), (-135.0, -84.9), (2.35, 48.86), (-43.2, -22.9), (151.21, -33.87),
    (37.62, 55.75), (-0.1276, 51.5072), (139.69, 35.69), (-73.99, 40.73), (18.42, -33.92),
]


def proj_metres():
    text = "".join("%r %r\n" % (lat, lon) for lon, lat in POINTS)  # EPSG:4326 is lat, lon
    result = subprocess.run(["cs2cs", "-f", "%.9f", "EPSG:4326", "EPSG:3857"], input=text,
                            capture_output=True, text=True, check=True)
    metres = []
    for line in result.stdout.splitlines():
        x, y = line.split()[:2]
        metres.append((float(x), float(y)))
    return metres


def main():
    tool = sys.argv[1]
    metres = proj_metres()
    cases = [(i, zoom, scale) for i in range(len(POINTS)) for zoom in range(9, 18)
             for scale in (1, 2)]
    text = "".join("%r %r %d %d\n" % (POINTS[i][0], POINTS[i][1], zoom, scale)
                   for i, zoom, scale in cases)
    ours = subprocess.run([tool], input=text, capture_output=True, text=True,
                          check=True).stdout.splitlines()
    failures = 0
    worst = 0.0
    for (i, zoom, scale), line in zip(cases, ours):
        x, y = metres[i]
        side = 256 * scale
        world_x = (x + HALF_WORLD) / (2 * HALF_WORLD) * side * 2 ** zoom
        world_y = (HALF_WORLD - y) / (2 * HALF_WORLD) * side * 2 ** zoom
        column, row = math.floor(world_x / side), math.floor(world_y / side)
        expected = (column, row, world_x - column * side, world_y - row * side)
        got = line.split()
        got = (int(got[0]), int(got[1]), float(got[2]), float(got[3]))
        # Compared as positions on the level, so that a point on a tile edge may be at
        # pixel 256 of one tile or pixel 0 of the next.
        error = max(abs(got[0] * side + got[2] - world_x), abs(got[1] * side + got[3] - world_y))
        if error > 0.01 or not (0 <= got[2] <= side and 0 <= got[3] <= side):
            failures += 1
            print("FAIL %s zoom %d scale %d: ours %s, PROJ %s" % (POINTS[i], zoom, scale, got,
                                                                  expected))
        worst = max(worst, error)
    print("%d points x 9 zooms x 2 scales, largest difference %.2g px" % (len(POINTS), worst))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
