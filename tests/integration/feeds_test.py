#!/usr/bin/env python3
"""The JSON inputs give the tiles of the XML they were converted from, and bad JSON is
refused whole.

    feeds_test.py JAMTILES SAMPLE.xml GENERATE_SNAPSHOT.py CONVERT_SNAPSHOT.py

1. The sample and a generated city, converted to GeoJSON and to a Waze feed by
   scripts/convert_snapshot.py: the batch trees of both forms (default grid, web grid,
   MVT, --sync, one worker and several, the snapshot on standard input) have the XML
   run's files byte for byte, and the same tiles.json but for the snapshot's id and time
   (a Waze feed's time is its endTimeMillis).
2. The server on each form answers every file of the XML's batch trees of the web grid
   (PNG and records, vector tiles) with its bytes; a Waze feed's time is the snapshot's.
3. A table of bad JSON inputs: each exits 1 with its message, and nothing is written;
   the server keeps serving the snapshot before each of them.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Failures  # noqa: E402
from served import Server, batch_tree, snapshot_id, tree_files  # noqa: E402

TREES = [("default grid", ["--grid", "3395"]), ("web grid", ["--grid", "3857"]),
         ("vector tiles", ["--grid", "3857", "--tiles", "mvt"]),
         ("synced", ["--sync", "--changes"]), ("one worker", ["--threads", "1"])]
WAZE_TIME = "2018-03-14T08:01:00Z"


def convert(converter, form, xml, target):
    with open(target, "wb") as out:
        subprocess.run([sys.executable, converter, form, xml], stdout=out, check=True)
    return target


def tile_json(root):
    with open(os.path.join(root, "tiles.json"), encoding="utf-8") as f:
        document = json.load(f)
    return {k: v for k, v in document.items() if k not in ("jamtiles:snapshot", "jamtiles:time")}, \
        document.get("jamtiles:time")


def run(binary, args, stdin=None):
    with open(stdin, "rb") if stdin else open(os.devnull, "rb") as source:
        return subprocess.run([binary, *args], stdin=source, capture_output=True, text=True)


def compare_batches(failures, binary, work, name, xml, forms):
    for label, options in TREES:
        expected_root = os.path.join(work, "xml-%s-%s" % (name, label.replace(" ", "-")))
        expected = batch_tree(binary, xml, expected_root, *options)
        expected_document = tile_json(expected_root)[0]
        failures.check(len(expected) > 0, "%s %s: the XML run wrote no tiles" % (name, label))
        for form, path, time in forms:
            root = expected_root + "-" + form
            actual = batch_tree(binary, path, root, *options)
            failures.check(actual == expected, "%s %s from %s: %d files, %d differ or are missing"
                           % (name, label, form, len(actual),
                              sum(1 for k in expected if actual.get(k) != expected[k])))
            document, found_time = tile_json(root)
            failures.check(document == expected_document,
                           "%s %s from %s: tiles.json differs" % (name, label, form))
            if time:
                failures.check(found_time == time, "%s from %s: time %s, not %s"
                               % (name, form, found_time, time))
    # Standard input, read whole.
    for form, path, _ in forms:
        root = os.path.join(work, "stdin-%s-%s" % (name, form))
        os.makedirs(root)
        result = run(binary, ["--input", form, "9-17", "-", root], stdin=path)
        failures.check(result.returncode == 0, "%s from standard input: %s" % (form, result.stderr))
        failures.check(tree_files(root) == tree_files(
            os.path.join(work, "xml-%s-default-grid" % name)),
            "%s %s from standard input differs" % (name, form))


def serve_and_compare(failures, binary, work, name, xml, forms):
    expected = tree_files(os.path.join(work, "xml-%s-web-grid" % name))
    expected.update(tree_files(os.path.join(work, "xml-%s-vector-tiles" % name)))
    for form, path, time_text in forms:
        served = os.path.join(work, "served-%s-%s.json" % (name, form))
        shutil.copyfile(path, served)
        with Server(binary, served, "--threads", "4") as server:
            failures.check(server.wait_for(snapshot_id(served)),
                           "%s %s: not served: %s" % (name, form, "".join(server.log)))
            connection = server.connection()
            wrong = [k for k, data in expected.items()
                     if server.get("/" + k, connection=connection)[2] != data]
            connection.close()
            if time_text:
                found = json.loads(server.get("/snapshot")[2])["time"]
                failures.check(found == time_text, "%s served from %s: time %s, not %s"
                               % (name, form, found, time_text))
            failures.check(not wrong, "%s served from %s: %d files differ (%s)"
                           % (name, form, len(wrong), wrong[:3]))


def bad_inputs(work):
    """(label, file name, bytes, options, expected message part)."""
    line = {"type": "LineString", "coordinates": [[71.4, 51.1], [71.5, 51.2]]}

    def collection(*properties, geometry=line):
        return json.dumps({"type": "FeatureCollection", "features": [
            {"type": "Feature", "geometry": geometry, "properties": p} for p in properties]})

    deep = "[" * 100000 + "]" * 100000
    return [
        ("syntax error", '{"type": "FeatureCollection",\n "features": [}\n', [],
         "bad.json: JSON syntax error at line 2, column 15"),
        ("a speed that is a string", collection({"speed": "15"}), [],
         'bad.json: feature 0: "speed" is a string, not a number'),
        ("coordinates of the wrong type", collection({}, geometry={
            "type": "LineString", "coordinates": "71.4,51.1"}), [],
         "a line's coordinates are a string, not an array"),
        ("an empty collection", collection(), [], "The snapshot holds no jam"),
        ("a number too large for its field", collection({}, {"maxSpeed": 256}), [],
         'bad.json: feature 1: "maxSpeed" is 256, outside 0..255'),
        ("a number outside 64 bits", collection({"speed": 1}).replace(": 1}", ": 99999999999999999999}"),
         [], "bad.json: the number at line 1, column 169 is outside 64-bit integers"),
        ("invalid UTF-8 in a name", collection({"from": "X"}).replace('"X"', '"\udcff"'),
         [], "bad.json: JSON syntax error at line 1, column 169: syntax error while parsing value - invalid "
             "string: ill-formed UTF-8 byte"),
        ("a 100 MB string", collection({"from": "x" * (100 << 20)}), [],
         "feature 0 holds a string longer than 65536 bytes"),
        ("nesting 100,000 deep", '{"type": "FeatureCollection", "features": %s}' % deep, [],
         "bad.json: nested deeper than 64 arrays and objects at line 1, column 106"),
        ("a vertex outside the world", collection({}, geometry={
            "type": "LineString", "coordinates": [[200, 51]]}), [],
         "is outside longitude -180..180, latitude -90..90"),
        ("a name WINDOWS-1251 lacks", collection({"region": "日本"}), [],
         "bad.json: feature 0: Conversion exception: region"),
        ("neither format", "hello", [],
         "The snapshot is not XML, a GeoJSON FeatureCollection or a Waze jams feed"),
        ("JSON of neither format", '{"features": []}', [], "(give --input xml, geojson or waze"),
        ("a Waze jam without a line", '{"jams": [{"speedKMH": 3}]}', [],
         'bad.json: jam 0: has no "line" array'),
        ("a Waze level out of range", '{"jams": [{"line": [{"x": 1, "y": 2}], "level": 9}]}',
         [], '"level" is not a whole number 0..5'),
        ("GeoJSON given as a Waze feed", collection({}), ["--input", "waze"],
         'is not a Waze jams feed (an object with a "jams" array)'),
    ]


def check_bad_inputs(failures, binary, work, good):
    cases = bad_inputs(work)
    for label, text, options, expected in cases:
        path = os.path.join(work, "bad.json")
        with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write(text)
        root = os.path.join(work, "bad-out")
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(root)
        # Run from the work directory, so that the messages name the file as given.
        result = subprocess.run([binary, "--grid", "3395", *options, "9-17", "bad.json", root], cwd=work,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                errors="replace")
        failures.check(result.returncode == 1, "%s: exit %d" % (label, result.returncode))
        failures.check(expected in result.stderr, "%s: %r not in %r"
                       % (label, expected, result.stderr[-400:]))
        failures.check(os.listdir(root) == [], "%s: wrote %s" % (label, os.listdir(root)))
    # The server keeps what it served before each of them.
    served = os.path.join(work, "served.json")
    shutil.copyfile(good, served)
    with Server(binary, served, "--threads", "2") as server:
        failures.check(server.wait_for(snapshot_id(good)), "the good snapshot is not served")
        status, _, tile = server.get("/tiles.json")
        for label, text, options, expected in cases:
            if options:
                continue
            # Renamed over the served file, as a feed does; a reload that fails is logged
            # (counted from before the rename) and the previous snapshot goes on serving.
            logged = expected.replace("bad.json", "")
            seen = len(server.log)
            with open(served + ".new", "w", encoding="utf-8", errors="surrogateescape") as f:
                f.write(text)
            os.replace(served + ".new", served)
            # A sanitized server reads a 100 MB document slowly: room for it.
            until = time.time() + 90
            while time.time() < until and not any(logged in line for line in server.log[seen:]):
                time.sleep(0.05)
            failures.check(any(logged in line for line in server.log[seen:]),
                           "server, %s: not logged (%s)" % (label, "".join(server.log[-3:])))
            failures.check(server.wait_for(snapshot_id(good), 1),
                           "server, %s: the good snapshot is no longer served" % label)
            failures.check(server.get("/tiles.json")[:3:2] == (status, tile),
                           "server, %s: tiles.json changed" % label)
        failures.check(server.stop() == 0, "the server did not exit 0")


def timed(label, work, *args):
    start = time.time()
    work(*args)
    if os.environ.get("FEEDS_TEST_TIMES"):
        print("%-40s %.2f s" % (label, time.time() - start))


def main():
    binary, sample, generator, converter = (os.path.abspath(a) for a in sys.argv[1:5])
    failures = Failures()
    work = tempfile.mkdtemp(prefix="jamtiles-feeds-")
    try:
        city = os.path.join(work, "city.xml")
        with open(city, "wb") as out:
            # Under a sanitizer every run is many times slower: a smaller city.
            jams = "300" if os.environ.get("JAMTILES_TEST_SANITIZED") else "1500"
            subprocess.run([sys.executable, generator, "--jams", jams, "--regions", "4",
                            "--seed", "37"], stdout=out, check=True)
        for name, xml in (("sample", sample), ("city", city)):
            geojson = convert(converter, "geojson", xml, os.path.join(work, name + ".geojson"))
            waze = convert(converter, "waze", xml, os.path.join(work, name + ".waze.json"))
            reference = convert(converter, "waze-reference", xml,
                                os.path.join(work, name + ".reference.xml"))
            timed(name + " batch geojson", compare_batches, failures, binary, work, name, xml,
                  [("geojson", geojson, None)])
            timed(name + " batch waze", compare_batches, failures, binary, work, name + "-waze",
                  reference, [("waze", waze, WAZE_TIME)])
            timed(name + " serve geojson", serve_and_compare, failures, binary, work, name, xml,
                  [("geojson", geojson, None)])
            timed(name + " serve waze", serve_and_compare, failures, binary, work,
                  name + "-waze", reference, [("waze", waze, WAZE_TIME)])
        timed("bad inputs", check_bad_inputs, failures, binary, work,
              os.path.join(work, "sample.geojson"))
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise
    sys.exit(failures.report(work))


if __name__ == "__main__":
    main()
