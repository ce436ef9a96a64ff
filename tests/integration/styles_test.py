#!/usr/bin/env python3
"""Map styles (--style FILE) do what their files say.

    styles_test.py JAMTILES PROJECT_ROOT SNAPSHOT.xml

- styles/default.json is the built-in legend: for the sample snapshot and SNAPSHOT, on
  both grids, @2x, vector tiles, the update mode and helper processes, every file equals
  the run without --style (tiles.json aside, which names the style).
- styles/delay-only.json draws no green and lists no free-flowing jam, in the PNG tiles,
  the .js records and the vector tiles (no feature of class 0).
- A closed road (speed 0) is drawn in the style's closed colour; a style's outline shows
  under the lines; the vector tiles' class follows the style.
- scripts/maplibre-style gives every shipped style's colours to MapLibre by class.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, HERE)
from pngtools import read_png  # noqa: E402
from checks import Failures  # noqa: E402
from mvt_tools import layers  # noqa: E402

failures = Failures()
check = failures.check

CLOSED_ROAD = """<?xml version="1.0" encoding="UTF-8"?>
<jams>
<jam speed="0" maxSpeed="60"><from>A</from><to>B</to><region>R</region><geometry><polyline><p lat="51.1280" lon="71.4000"/><p lat="51.1280" lon="71.4400"/></polyline></geometry></jam>
</jams>
"""


def files(root):
    found = {}
    for directory, names, entries in os.walk(root):
        names[:] = [n for n in names if n != ".jamtiles-held"]
        for name in entries:
            if name.startswith(".jamtiles-lock-") or name == "tiles.json":
                continue
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = f.read()
    return found


def render(binary, options, snapshot, out):
    os.makedirs(out)
    subprocess.run([binary, *options, "9-17", snapshot, out], check=True,
                   stdout=subprocess.DEVNULL)
    return out


def default_style_test(binary, root, snapshots, work):
    default = os.path.join(root, "styles", "default.json")
    modes = [["--grid", "3395"], ["--grid", "3857"], ["--grid", "3857", "--scale", "2"],
             ["--grid", "3857", "--tiles", "mvt"], ["--grid", "3857", "--sync"],
             ["--grid", "3857", "--threads", "4"], ["--grid", "3395", "--threads", "4"]]
    for snapshot in snapshots:
        for mode in modes:
            plain = render(binary, mode, snapshot, os.path.join(work, "plain"))
            styled = render(binary, mode + ["--style", default], snapshot,
                            os.path.join(work, "styled"))
            a, b = files(plain), files(styled)
            label = "%s %s" % (os.path.basename(snapshot), " ".join(mode))
            check(a and a == b, "%s: the default style changes %d of %d files" % (
                label, sum(1 for k in set(a) | set(b) if a.get(k) != b.get(k)), len(a)))
            with open(os.path.join(styled, "tiles.json")) as f:
                check(json.load(f)["jamtiles:style"]["name"] == "default",
                      "%s: tiles.json names the style" % label)
            shutil.rmtree(plain)
            shutil.rmtree(styled)


def is_free_flow(speed, max_speed):
    max_speed = max_speed or 255
    return speed >= max_speed or max_speed - speed <= 0.25 * max_speed


def pixels(root):
    for directory, _, names in os.walk(root):
        for name in names:
            if name.endswith(".png"):
                _, _, rows = read_png(os.path.join(directory, name))
                for row in rows:
                    yield from row


def delay_only_test(binary, root, snapshot, work):
    style = os.path.join(root, "styles", "delay-only.json")
    out = render(binary, ["--grid", "3857", "--style", style], snapshot,
                 os.path.join(work, "delay"))
    green = sum(1 for r, g, b, a in pixels(out) if a > 0 and g > 150 and r < 100 and b < 100)
    check(green == 0, "delay-only: %d green pixels" % green)
    listed = 0
    for directory, _, names in os.walk(out):
        for name in names:
            if name.endswith(".js"):
                with open(os.path.join(directory, name), encoding="utf-8") as f:
                    for record in json.load(f):
                        p = record[0]
                        listed += 1
                        speed = int(p[p.index("speed") + 1])
                        maximum = int(p[p.index("maxSpeed") + 1])
                        check(not is_free_flow(speed, maximum),
                              "delay-only lists a free-flowing jam (%d of %d)" % (speed, maximum))
    check(listed > 0, "delay-only lists nothing")
    vector = render(binary, ["--grid", "3857", "--tiles", "mvt", "--style", style], snapshot,
                    os.path.join(work, "delay-mvt"))
    classes = set()
    for directory, _, names in os.walk(vector):
        for name in names:
            if name.endswith(".mvt"):
                for feature in layers(os.path.join(directory, name)).get("jams", []):
                    classes.add(feature["class"])
    check(classes and 0 not in classes, "delay-only vector classes %s" % sorted(classes))


def closed_road_test(binary, root, work):
    snapshot = os.path.join(work, "closed.xml")
    with open(snapshot, "w") as f:
        f.write(CLOSED_ROAD)
    for name, closed in (("delay-only", (0, 0, 0)), ("dark", (255, 255, 255))):
        out = render(binary, ["--grid", "3857", "--style",
                              os.path.join(root, "styles", name + ".json")], snapshot,
                     os.path.join(work, "closed-" + name))
        opaque = {}
        outline = 0
        for r, g, b, a in pixels(out):
            if a == 255:
                opaque[(r, g, b)] = opaque.get((r, g, b), 0) + 1
            elif 150 < a < 200 and (r, g, b) == (0, 0, 0):
                outline += 1
        common = max(opaque, key=opaque.get) if opaque else None
        check(common == closed, "%s: a closed road is drawn %s, not %s" % (name, common, closed))
        if name == "dark":
            check(outline > 100, "dark: the outline shows on %d pixels" % outline)
        else:
            check(set(opaque) == {closed}, "%s: other opaque colours %s" % (name, sorted(opaque)[:5]))


def maplibre_style_test(root, work):
    for name in ("default", "delay-only", "dark"):
        path = os.path.join(root, "styles", name + ".json")
        result = subprocess.run([sys.executable, os.path.join(root, "scripts", "maplibre-style"),
                                 path], check=True, capture_output=True, text=True)
        document = json.loads(result.stdout)
        with open(path) as f:
            style = json.load(f)
        jams = next(layer for layer in document["layers"] if layer["id"] == "jams")
        colors = jams["paint"]["line-color"]
        classes = len(style["classes"]) + (1 if "closed" in style else 0)
        check(colors[0] == "match" and len(colors) == 3 + 2 * classes,
              "%s: MapLibre colours by class" % name)
        check(("outline" in style) == any(layer["id"] == "jams-outline"
                                          for layer in document["layers"]),
              "%s: the outline layer" % name)


def main():
    binary, root, snapshot = sys.argv[1:4]
    work = tempfile.mkdtemp(prefix="jamtiles-styles-")
    sample = os.path.join(root, "examples", "sample.xml")
    try:
        default_style_test(binary, root, [sample, snapshot], work)
        delay_only_test(binary, root, sample, work)
        closed_road_test(binary, root, work)
        maplibre_style_test(root, work)
    finally:
        code = failures.report(work)
    print("styles: %d failure(s)" % len(failures))
    return code


if __name__ == "__main__":
    sys.exit(main())
