#!/usr/bin/env python3
"""The tile server takes the batch's drawing options and answers the batch's bytes for them.

    served_options_test.py JAMTILES SAMPLE.xml STYLES_DIR

For `--style dark.json --driving-side left`, and for `--left-hand-regions FILE` (one of the
sample's two regions) with `--max-memory 64`, on both grids: every tile of the batch trees of the same options
(--grid 3857: PNG, @2x, MVT; --grid 3395: PNG and @2x) fetched from `jamtiles serve` has
the tree's bytes, and the trees differ from those without the options (the options
reach the tiles). The server's TileJSON says the driving side, as the batch's does.
"""
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Failures  # noqa: E402
from served import Server, batch_tree, snapshot_id  # noqa: E402

TREES = {
    "3857": [("png", []), ("2x", ["--scale", "2"]), ("mvt", ["--tiles", "mvt"])],
    "3395": [("png", []), ("2x", ["--scale", "2"])],
}


def fetch_all(server, expected):
    """The names whose answer is not 200 with the tree's bytes."""
    wrong = []
    connection = server.connection()
    for name, data in sorted(expected.items()):
        status, _, body = server.get("/" + name, connection=connection)
        if (status, body) != (200, data):
            wrong.append(name)
    connection.close()
    return wrong


def check(binary, sample, work, label, options, side, failures):
    for grid, trees in TREES.items():
        expected, plain = {}, {}
        for kind, tree_options in trees:
            common = ["--grid", grid] + tree_options
            expected.update(batch_tree(binary, sample, os.path.join(work, label, grid, kind),
                                       *(common + options)))
            plain.update(batch_tree(binary, sample, os.path.join(work, label, grid, kind + "-plain"),
                                    *common))
        failures.check(len(expected) > 0, "%s grid %s: the batch wrote no tile" % (label, grid))
        changed = [name for name, data in expected.items() if plain.get(name) != data]
        failures.check(changed, "%s grid %s: the options change no tile" % (label, grid))
        with Server(binary, sample, "--grid", grid, "--threads", "4", *options) as server:
            failures.check(server.wait_for(snapshot_id(sample)), "%s: no snapshot" % label)
            wrong = fetch_all(server, expected)
            failures.check(not wrong, "%s grid %s: %d of %d tiles differ from the batch: %s"
                           % (label, grid, len(wrong), len(expected), wrong[:5]))
            status, _, body = server.get("/tiles.json")
            document = json.loads(body) if status == 200 else {}
            failures.check(document.get("jamtiles:driving_side") == side,
                           "%s grid %s: tiles.json says driving side %r, not %r"
                           % (label, grid, document.get("jamtiles:driving_side"), side))
            code = server.stop()
            failures.check(code == 0, "%s: SIGTERM exits %s" % (label, code))


def main():
    binary, sample, styles = sys.argv[1:4]
    failures = Failures()
    work = tempfile.mkdtemp(prefix="jamtiles-served-options-")
    regions = os.path.join(work, "left-hand-regions.txt")
    with open(regions, "w", encoding="utf-8") as out:
        out.write("Есильский район\n")
    check(binary, sample, work, "style-left",
          ["--style", os.path.join(styles, "dark.json"), "--driving-side", "left"], "left", failures)
    # With a memory bound too: it limits what is cut at once, never a tile's bytes.
    check(binary, sample, work, "left-hand-regions",
          ["--left-hand-regions", regions, "--max-memory", "64"], "mixed", failures)
    return failures.report(work)


if __name__ == "__main__":
    sys.exit(main())
