#!/usr/bin/env python3
"""The in-memory store holds exactly the files a tree run writes, byte for byte.

    memory_store_test.py JAMTILES MEMORY_TILES SNAPSHOT.xml

For the default grid, the web grid, @2x and vector tiles: jamtiles writes the tree, the
memory_tiles tool runs the same options into a GMemoryStore and lists every file it holds
with its SHA-256; both lists must be the same files with the same digests (tiles.json and
metadata.json aside, which describe a tree).
"""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from checks import Failures  # noqa: E402

KINDS = [
    [],
    ["--grid", "3857"],
    ["--grid", "3857", "--scale", "2"],
    ["--grid", "3857", "--tiles", "mvt"],
    ["--grid", "3857", "--threads", "7"],
]


def tree_digests(root):
    files = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, root)
            if relative in ("tiles.json", "metadata.json"):
                continue
            with open(path, "rb") as f:
                files[relative] = hashlib.sha256(f.read()).hexdigest()
    return files


def main():
    binary, tool, snapshot = sys.argv[1:4]
    work = tempfile.mkdtemp(prefix="jamtiles-memory-")
    failures = Failures()
    try:
        for options in KINDS:
            out = os.path.join(work, "tree")
            os.mkdir(out)
            subprocess.run([binary, *options, "9-17", snapshot, out], check=True,
                           stdout=subprocess.DEVNULL)
            listing = subprocess.run([tool, *options, "9-17", snapshot, out], check=True,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True).stdout
            memory = dict(reversed(line.split(" ", 1)) for line in listing.splitlines())
            written = tree_digests(out)
            label = " ".join(options) or "default grid"
            if not written:
                failures.append("%s: the tree is empty" % label)
            if memory != written:
                failures.append("%s: %d files in memory, %d in the tree, first differences %s" % (
                    label, len(memory), len(written),
                    sorted(k for k in set(memory) | set(written)
                           if memory.get(k) != written.get(k))[:5]))
            else:
                print("%s: %d files identical" % (label, len(memory)))
            shutil.rmtree(out)
    finally:
        code = failures.report(work)
    return code


if __name__ == "__main__":
    sys.exit(main())
