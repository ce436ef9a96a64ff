#!/usr/bin/env python3
"""A --sync --changes run killed in the middle of a level loses nothing of the change feed.

    killed_feed_test.py JAMTILES SERIES_DIR

A tree of the first minute is made; then, on a copy of it each time, a run of the last
minute is killed (SIGKILL) just after it began a level, and one more run of that minute
completes. A client that saw the first tree and applies every change the feed lists since
it (as the viewer does) must end with the final tree, byte for byte: every file the killed
run wrote and the last run left as it was is listed too. On both grids and for vector
tiles; with one worker and with several.
"""
import os
import random
import shutil
import signal
import subprocess
import sys
import json
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The trees under test, the runs, and a client's reading of a feed, as the series test has
# them; the end of a killed run's helper processes, as the kill test waits for it.
from kill_test import group_ends  # noqa: E402
from sync_series_test import KINDS, run, since  # noqa: E402
DOCUMENTS = ("tiles.json", "changes.json", "metadata.json")
WANTED = 6  # kills inside a level after some of its files were written
MAXIMUM_ATTEMPTS = 60


def tile_files(root):
    """The tile files of a tree: relative path -> bytes (the run's documents and hidden files
    aside)."""
    files = {}
    for directory, _, names in os.walk(root):
        for name in names:
            relative = os.path.relpath(os.path.join(directory, name), root)
            if name.startswith(".") or relative in DOCUMENTS:
                continue
            with open(os.path.join(directory, name), "rb") as f:
                files[relative] = f.read()
    return files


def killed_run(binary, args, zoom, delay):
    """Starts the run, kills it `delay` seconds after it began the level, and says whether
    it began the level and whether the level was still under way then (its "Rendered for"
    line not printed)."""
    # A session of its own, so that its helper processes (which hold its level locks) can be
    # waited for.
    process = subprocess.Popen([binary, *args], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True, bufsize=1,
                               start_new_session=True)
    began = False
    for line in process.stdout:
        if line.strip() == "Processing zoom %d" % zoom:
            began = True
            break
    if began:
        until = time.perf_counter() + delay
        while time.perf_counter() < until:
            pass
    process.send_signal(signal.SIGKILL)
    rest = process.stdout.read()
    process.wait()
    group_ends(process.pid, 10.0)
    return began, began and "Rendered for" not in rest


def level_files(files, zoom):
    return {k: v for k, v in files.items() if k.startswith("%d/" % zoom)}


def kind_test(binary, first, last, kind, work, rng, failures):
    label, kind_args = kind
    base = os.path.join(work, "base-" + label.replace(" ", "-"))
    os.mkdir(base)
    run(binary, [*kind_args, "--sync", "--changes", "9-17", first, base])
    with open(os.path.join(base, "changes.json")) as f:
        seen = json.load(f)["id"]
    before = tile_files(base)
    mid_level = 0  # kills inside a level that had written some of its files
    window = 0.004  # the longest delay after a level began (a level of the sample: 1-9 ms)
    attempts = 0
    while attempts < MAXIMUM_ATTEMPTS and mid_level < WANTED:
        attempt = attempts
        attempts += 1
        out = os.path.join(work, "tree")
        shutil.rmtree(out, ignore_errors=True)
        shutil.copytree(base, out, symlinks=True)
        zoom = 12 + attempt % 6
        threads = ["--threads", "1" if attempt % 2 == 0 else "4"]
        args = [*kind_args, *threads, "--sync", "--changes", "9-17", last, out]
        began, inside = killed_run(binary, args, zoom, rng.uniform(0, window))
        wrote = level_files(tile_files(out), zoom) != level_files(before, zoom)
        mid_level += inside and wrote
        # The moment is found as the runs go: sooner after a kill that came when the level
        # was done, later after one that came before its first write.
        if began and not inside:
            window *= 0.7
        elif inside and not wrote:
            window = min(0.05, window * 1.4)
        run(binary, args)
        after = tile_files(out)
        with open(os.path.join(out, "changes.json")) as f:
            learned = since(json.load(f), seen)
        where = "%s, killed in zoom %d with %s worker(s)" % (label, zoom, threads[1])
        if learned is None:
            failures.append("%s: the feed no longer reaches the first run's snapshot" % where)
            continue
        changed, removed = learned
        applied = dict(before)
        for name in removed:
            applied.pop(name, None)
        absent = sorted(name for name in changed if name not in after)
        for name in changed:
            if name in after:
                applied[name] = after[name]
        differ = sorted(name for name in set(applied) | set(after)
                        if applied.get(name) != after.get(name))
        if absent:
            failures.append("%s: listed as changed but absent: %s" % (where, absent[:5]))
        if differ:
            failures.append("%s: %d files differ after applying the feed: %s" % (
                where, len(differ), differ[:5]))
    shutil.rmtree(os.path.join(work, "tree"), ignore_errors=True)
    # The kills must have landed inside levels for the test to say anything.
    if mid_level < WANTED:
        failures.append("%s: only %d of %d kills landed inside a level after a write" % (
            label, mid_level, attempts))
    print("%s: %d of %d runs killed inside a level after a write" % (label, mid_level, attempts))


def main():
    binary, series = sys.argv[1], sys.argv[2]
    minutes = sorted(os.path.join(series, name) for name in os.listdir(series)
                     if name.startswith("minute-") and name.endswith(".xml"))
    work = tempfile.mkdtemp(prefix="jamtiles-killed-feed-")
    rng = random.Random(11)
    failures = []
    try:
        for kind in KINDS:
            kind_test(binary, minutes[0], minutes[-1], kind, work, rng, failures)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
