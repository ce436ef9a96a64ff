#!/usr/bin/env python3
"""The same files for any number of workers, on a snapshot large enough that its low-zoom
tiles are drawn in bands by several workers at once.

    workers_test.py JAMTILES GENERATOR.py

A generated snapshot of 3,000 jams, zoom 9-14 (the levels whose tiles are banded, and more): the default run (JAMTILES_THREADS) and the
web grid, each with 1, 2, 7 and 15 workers (bands drawn by helper processes), and the web
grid with bands drawn by threads, give trees equal file for file and byte for byte.
"""
import filecmp
import os
import subprocess
import sys
import tempfile


def files(root):
    return sorted(os.path.relpath(os.path.join(d, n), root)
                  for d, _, names in os.walk(root) for n in names)


def main():
    binary, generator = sys.argv[1:3]
    work = tempfile.mkdtemp(prefix="jamtiles-workers-")
    snapshot = os.path.join(work, "snapshot.xml")
    with open(snapshot, "w") as f:
        subprocess.run([sys.executable, generator, "--jams", "3000", "--seed", "9"], stdout=f,
                       check=True)
    failures = []
    for label, options, counts in (
            ("default run", [], (1, 2, 7, 15)),
            ("web grid", ["--grid", "3857"], (1, 2, 7, 15)),
            ("web grid, bands by threads", ["--grid", "3857", "--band-workers", "threads"],
             (1, 7, 15))):
        trees = {}
        for workers in counts:
            out = os.path.join(work, "%s-%d" % (label.replace(" ", "-").replace(",", ""), workers))
            os.mkdir(out)
            subprocess.run([binary] + options + ["9-14", snapshot, out], check=True,
                           stdout=subprocess.DEVNULL,
                           env=dict(os.environ, JAMTILES_THREADS=str(workers)))
            trees[workers] = out
        listed = files(trees[1])
        for workers in counts[1:]:
            if files(trees[workers]) != listed:
                failures.append("%s: %d workers wrote other files" % (label, workers))
                continue
            _, mismatch, errors = filecmp.cmpfiles(trees[1], trees[workers], listed, shallow=False)
            if mismatch or errors:
                failures.append("%s: %d workers: %s differ" % (label, workers, (mismatch + errors)[:3]))
        print("%s: %d files, the same for %s workers" % (label, len(listed), ", ".join(map(str, counts))))
    subprocess.run(["rm", "-rf", work])
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
