#!/usr/bin/env python3
"""While jamtiles rewrites a tile tree again and again, a reader opens, decodes and parses
every tile file in a loop: it must never see a partial PNG or JSON file.

    atomic_replace_test.py JAMTILES SNAPSHOT.xml
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from pngtools import read_png  # noqa: E402


def main():
    binary, snapshot = sys.argv[1], sys.argv[2]
    out = tempfile.mkdtemp(prefix="jamtiles-atomic-")
    problems = []
    reads = [0]
    done = threading.Event()
    try:
        # A first run, so that the reader has files from the start.
        subprocess.run([binary, "15-16", snapshot, out], check=True, stdout=subprocess.DEVNULL)

        def reader():
            while not done.is_set():
                for directory, _, names in os.walk(out):
                    for name in names:
                        path = os.path.join(directory, name)
                        try:
                            if name.endswith(".png"):
                                width, height, _ = read_png(path, raw_lines=True)
                                if (width, height) != (256, 256):
                                    problems.append("%s: %dx%d" % (path, width, height))
                            elif name.endswith(".js"):
                                with open(path, "rb") as f:
                                    json.loads(f.read().decode("utf-8"))
                            reads[0] += 1
                        except FileNotFoundError:
                            pass  # a temporary file renamed away between listing and opening
                        except Exception as error:  # noqa: BLE001
                            if not name.startswith("."):
                                problems.append("%s: %s" % (path, error))

        thread = threading.Thread(target=reader)
        thread.start()
        for _ in range(6):
            subprocess.run([binary, "15-16", snapshot, out], check=True, stdout=subprocess.DEVNULL)
        done.set()
        thread.join()
        leftovers = [n for _, _, names in os.walk(out) for n in names if n.startswith(".")]
        if leftovers:
            problems.append("temporary files left behind: %s" % leftovers[:5])
    finally:
        done.set()
        shutil.rmtree(out, ignore_errors=True)
    print("%d files read while being rewritten" % reads[0])
    for problem in problems[:20]:
        print("PROBLEM " + problem)
    return 1 if problems or reads[0] == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
