#!/usr/bin/env python3
"""The update loop, archives and run files against what an attacker or an unlucky user
puts in their way; each case failed before its fix.

    hostile_tree_test.py JAMTILES SERIES_DIR README.md

- a FIFO at a tile path does not hang --sync, and becomes the tile;
- --sync refuses a symlinked zoom or column directory and touches nothing behind it, and
  never follows a symlinked .jamtiles-held (where earlier versions held replaced files);
- files that are not of our names (leading zeros) are left alone;
- --summary and --expired write into a symlink or a FIFO, never replace it;
- a PNG whose chunk CRC was damaged is rewritten;
- a snapshot that only zoom 17 refuses (a segment over too many tiles, a vertex out of
  range) fails an update before any tile is written: the tree and the archive are left;
- a failed --sync lists what it wrote, keeps the list in the tree, and the next run lists
  it again; the failed level's counts are in the summary;
- archives: a second writer is locked out (or waits with --wait); a reader that goes away
  fails the run before the archive is replaced;
- values that used to be taken silently are refused;
- tiles.json spans the levels of one-group-at-a-time runs, and never reads backwards;
- the README's versioned-URL recipe publishes nothing for a bad snapshot.
"""
import fcntl
import glob
import json
import os
import re
import shutil
import sqlite3
import stat
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from checks import Failures  # noqa: E402

failures = Failures()
check = failures.check
WEB = ["--grid", "3857"]


def run(binary, args, timeout=60, **kwargs):
    return subprocess.run([binary, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, timeout=timeout, **kwargs)


def tree(root):
    files = {}
    for directory, names, entries in os.walk(root):
        names[:] = [n for n in names if n != ".jamtiles-held"]
        for name in entries:
            if name.startswith(".jamtiles-"):
                continue
            path = os.path.join(directory, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, root)] = f.read()
    return files


def fresh_tree(binary, work, name, snapshot, zooms="13-15", extra=()):
    out = os.path.join(work, name)
    os.mkdir(out)
    result = run(binary, [*WEB, "--sync", *extra, zooms, snapshot, out])
    check(result.returncode == 0, "%s: the first run failed: %s" % (name, result.stderr))
    return out


def fifo_test(binary, minutes, work):
    for extension in (".js", ".png"):
        out = fresh_tree(binary, work, "fifo" + extension, minutes[0])
        victim = sorted(glob.glob(os.path.join(out, "13", "*", "*" + extension)))[0]
        os.remove(victim)
        os.mkfifo(victim)
        try:
            result = run(binary, [*WEB, "--sync", "13-15", minutes[0], out], timeout=10)
            check(result.returncode == 0, "FIFO at %s: %s" % (extension, result.stderr))
            check(stat.S_ISREG(os.lstat(victim).st_mode), "FIFO at %s: not replaced" % extension)
        except subprocess.TimeoutExpired:  # the run is killed
            failures.append("a FIFO at the %s hangs --sync" % extension)
            os.remove(victim)


def symlink_test(binary, minutes, work):
    elsewhere = os.path.join(work, "elsewhere")
    os.mkdir(elsewhere)
    for name in ("1.png", "77.js", "held-1-1"):
        with open(os.path.join(elsewhere, name), "w") as f:
            f.write("not yours")
    out = fresh_tree(binary, work, "symlinks", minutes[0])
    for label, link, zooms in (("column", os.path.join(out, "15", "99999"), "13-15"),
                               ("zoom", os.path.join(out, "14"), "14")):
        shutil.rmtree(link, ignore_errors=True)
        os.symlink(elsewhere, link)
        result = run(binary, [*WEB, "--sync", zooms, minutes[1], out])
        check(result.returncode == 1 and "is a symbolic link" in result.stderr,
              "a symlinked %s directory: %d %s" % (label, result.returncode, result.stderr[-200:]))
        os.remove(link)
    held = os.path.join(out, ".jamtiles-held")
    shutil.rmtree(held, ignore_errors=True)
    os.symlink(elsewhere, held)
    result = run(binary, [*WEB, "--sync", "13-15", minutes[1], out])
    check(result.returncode == 0, "a symlinked .jamtiles-held: %s" % result.stderr)
    check(sorted(os.listdir(elsewhere)) == ["1.png", "77.js", "held-1-1"],
          "files behind symlinks were touched: %s" % sorted(os.listdir(elsewhere)))
    check(not os.path.islink(held), "the symlinked .jamtiles-held is still there")


def foreign_names_test(binary, minutes, work):
    out = fresh_tree(binary, work, "names", minutes[0])
    column = sorted(glob.glob(os.path.join(out, "15", "*")))[0]
    foreign = [os.path.join(column, "010944.png"), os.path.join(column, "0010944.js"),
               os.path.join(out, "15", "0" + os.path.basename(column), "5.png")]
    os.makedirs(os.path.dirname(foreign[2]), exist_ok=True)
    for path in foreign:
        with open(path, "w") as f:
            f.write("mine")
    result = run(binary, [*WEB, "--sync", "13-15", minutes[1], out])
    check(result.returncode == 0, "foreign names: %s" % result.stderr)
    for path in foreign:
        check(os.path.exists(path), "a file not of our names was removed: %s" % path)


def run_files_test(binary, minutes, work):
    out = os.path.join(work, "runfiles")
    os.mkdir(out)
    target = os.path.join(work, "summary-target.json")
    with open(target, "w"):
        pass
    link = os.path.join(work, "summary-link")
    os.symlink(target, link)
    fifo = os.path.join(work, "expired-fifo")
    os.mkfifo(fifo)
    read = {}

    def reader():
        with open(fifo, "rb") as f:
            read["bytes"] = f.read()
    thread = threading.Thread(target=reader)
    thread.start()
    result = run(binary, [*WEB, "--sync", "--summary", link, "--expired", fifo, "13", minutes[0],
                          out])
    thread.join(timeout=10)
    check(result.returncode == 0, "summary into a link, expired into a FIFO: %s" % result.stderr)
    check(os.path.islink(link), "the summary replaced the symlink")
    with open(target) as f:
        check('"status": "ok"' in f.read(), "the summary did not reach the link's target")
    check(stat.S_ISFIFO(os.lstat(fifo).st_mode), "the expired list replaced the FIFO")
    check(read.get("bytes", b"").count(b"\n") > 0, "the expired list did not reach the FIFO")


def damaged_crc_test(binary, minutes, work):
    out = fresh_tree(binary, work, "crc", minutes[0])
    pngs = sorted(glob.glob(os.path.join(out, "1[3-5]", "*", "*.png")))
    damaged = []
    for path, chunk in zip(pngs, (b"IDAT", b"IHDR", b"bKGD", b"jtSd")):
        with open(path, "r+b") as f:
            data = bytearray(f.read())
            at = data.index(chunk)
            length = int.from_bytes(data[at - 4:at], "big")
            data[at + 4 + length] ^= 0xFF  # the chunk's CRC
            f.seek(0)
            f.write(data)
        damaged.append(path)
    run(binary, [*WEB, "--sync", "13-15", minutes[0], out])
    clean = fresh_tree(binary, work, "crc-fresh", minutes[0])
    repaired = tree(out)
    for path in damaged:
        relative = os.path.relpath(path, out)
        check(repaired[relative] == tree(clean)[relative], "a damaged CRC was kept: %s" % relative)


def failed_sync_test(binary, minutes, work):
    out = fresh_tree(binary, work, "failed", minutes[0], "9-17")
    blocked = os.path.join(out, "15")
    shutil.rmtree(blocked)
    with open(blocked, "w") as f:
        f.write("a file where a level's directory goes")
    first = os.path.join(work, "expired-failed")
    summary = os.path.join(work, "summary-failed.json")
    result = run(binary, [*WEB, "--sync", "--changes", "--expired", first, "--summary", summary,
                          "9-17", minutes[3], out])
    check(result.returncode == 1, "the blocked level did not fail the run")
    listed = open(first).read().split() if os.path.exists(first) else []
    # The tree shows what the failed run wrote: the change feed says so.
    with open(os.path.join(out, "changes.json")) as f:
        failed_change = json.load(f)["changes"][0]
    in_feed = {name.rsplit(".", 1)[0] for part in ("changed", "removed")
               for kind in ("png", "js") for name in failed_change[part][kind]}
    check(in_feed == set(listed), "the failed run's change: %d tiles, %d expired" % (
        len(in_feed), len(listed)))
    check(listed and all(int(t.split("/")[0]) < 15 for t in listed),
          "a failed run's expired list: %s" % listed[:5])
    check(glob.glob(os.path.join(out, ".jamtiles-pending-*")), "nothing kept in the tree")
    with open(summary) as f:
        document = json.load(f)
    failed_level = [level for level in document["levels"] if level["zoom"] == 15]
    check(document["status"] == "failed" and document["tiles_written"] > 0 and failed_level,
          "the failed run's summary: %s" % {k: document[k] for k in ("status", "tiles_written")})
    os.remove(blocked)
    second = os.path.join(work, "expired-next")
    result = run(binary, [*WEB, "--sync", "--changes", "--expired", second, "9-17", minutes[3], out])
    check(result.returncode == 0, "the next run: %s" % result.stderr)
    again = open(second).read().split()
    with open(os.path.join(out, "changes.json")) as f:
        next_change = json.load(f)["changes"][0]
    in_feed = {name.rsplit(".", 1)[0] for part in ("changed", "removed")
               for kind in ("png", "js") for name in next_change[part][kind]}
    check(in_feed == set(again) and next_change["since"] == failed_change["id"],
          "the next run's change does not carry the failed run's tiles")
    check(set(listed) <= set(again), "the next run lost %d of the failed run's tiles" % (
        len(set(listed) - set(again))))
    check(len(again) == len(set(again)), "a tile listed twice")
    check(not glob.glob(os.path.join(out, ".jamtiles-pending-*")), "the kept list outlived its run")


def archive_test(binary, minutes, work):
    directory = os.path.join(work, "archives")
    os.mkdir(directory)
    archive = os.path.join(directory, "jams.pmtiles")
    check(run(binary, [*WEB, "--format", "pmtiles", "13", minutes[0], archive]).returncode == 0,
          "an archive run")
    with open(archive, "rb") as f:
        before = f.read()
    holder = os.open(directory, os.O_RDONLY)
    fcntl.flock(holder, fcntl.LOCK_EX)
    result = run(binary, [*WEB, "--format", "pmtiles", "13", minutes[1], archive])
    check(result.returncode == 1 and "is being written by another run" in result.stderr,
          "a second archive writer: %s" % result.stderr[-200:])
    waiting = subprocess.Popen([binary, *WEB, "--format", "pmtiles", "--wait", "13", minutes[1],
                                archive], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    check(waiting.poll() is None, "--wait did not wait for the archive")
    os.close(holder)
    check(waiting.wait(timeout=60) == 0, "the waiting archive run failed")
    with open(archive, "rb") as f:
        before = f.read()
    # A reader that goes away at once, with SIGPIPE ignored as many supervisors do.
    result = subprocess.run(["bash", "-c", "trap '' PIPE; %s --grid 3857 --format pmtiles 9-17 "
                             "%s %s | true; echo ${PIPESTATUS[0]}" % (binary, minutes[2], archive)],
                            capture_output=True, text=True, timeout=120)
    with open(archive, "rb") as f:
        after = f.read()
    check(result.stdout.strip() == "1", "a closed console: exit %s" % result.stdout.strip())
    check(after == before or "was published" in result.stderr,
          "the archive was replaced and the run said nothing of it: %s" % result.stderr[-200:])


def refused_values_test(binary, minutes, work):
    out = os.path.join(work, "values")
    os.mkdir(out)
    cases = [
        (["--shard", "0/4294967297"], "--shard must be K/N"),
        (["--shard", "1/4294967298"], "--shard must be K/N"),
        (["--shard", ""], "--shard needs a value"),
        (["--grid", ""], "--grid needs a value"),
        (["--expired", "", "--sync"], "--expired needs a value"),
        (["--summary", ""], "--summary needs a value"),
        (["--attribution", "\udcff"], "--attribution must be UTF-8"),
    ]
    for options, message in cases:
        result = subprocess.run([binary.encode(), *(o.encode("utf-8", "surrogateescape")
                                                    for o in options),
                                 b"13", minutes[0].encode(), out.encode()],
                                capture_output=True, timeout=30)
        check(result.returncode == 1 and message.encode() in result.stderr,
              "%s: %d %r" % (options, result.returncode, result.stderr[-120:]))


def tile_json_test(binary, minutes, work):
    out = os.path.join(work, "groups")
    os.mkdir(out)
    for zooms in ("9-12", "13-17"):
        run(binary, [*WEB, "--sync", zooms, minutes[0], out])
    with open(os.path.join(out, "tiles.json")) as f:
        document = json.load(f)
    check((document["minzoom"], document["maxzoom"]) == (9, 17),
          "tiles.json after runs of 9-12 and 13-17: %s" % ((document["minzoom"], document["maxzoom"]),))
    empty = os.path.join(work, "empty")
    os.mkdir(empty)
    run(binary, [*WEB, "--allow-empty", "17-9", minutes[0], empty])
    with open(os.path.join(empty, "tiles.json")) as f:
        document = json.load(f)
    check(document["minzoom"] <= document["maxzoom"], "tiles.json reads backwards")
    mbtiles = os.path.join(work, "empty.mbtiles")
    run(binary, [*WEB, "--format", "mbtiles", "--allow-empty", "17-9", minutes[0], mbtiles])
    with sqlite3.connect(mbtiles) as db:
        meta = dict(db.execute("SELECT name, value FROM metadata"))
    check(int(meta["minzoom"]) <= int(meta["maxzoom"]), "MBTiles metadata reads backwards")


def late_failure_test(binary, minutes, work):
    """A snapshot that only a late level refuses leaves the served tree as it was."""
    with open(minutes[1], encoding="utf-8") as f:
        text = f.read()
    bad_jams = {
        "Jam segment spans too many tiles.":
            '<jam speed="10" maxSpeed="60"><from>A</from><to>B</to><region>R</region><geometry>'
            '<polyline><p lat="0" lon="-90"/><p lat="0" lon="90"/></polyline></geometry></jam>',
        "Vertex coordinate out of range.":
            '<jam speed="10" maxSpeed="60"><from>A</from><to>B</to><region>R</region><geometry>'
            '<polyline><p lat="51.1" lon="10000000"/><p lat="51.1" lon="10000000.001"/></polyline>'
            '</geometry></jam>',
    }
    for number, (message, jam) in enumerate(bad_jams.items()):
        bad = os.path.join(work, "late-%d.xml" % number)
        with open(bad, "w", encoding="utf-8") as f:
            f.write(text.replace("</jams>", jam + "\n</jams>"))
        out = fresh_tree(binary, work, "late-%d" % number, minutes[0], "9-17")
        before = {p: os.stat(p).st_mtime_ns for p in glob.glob(os.path.join(out, "*", "*", "*"))}
        contents = tree(out)
        result = run(binary, [*WEB, "--sync", "9-17", bad, out], timeout=120)
        check(result.returncode == 1 and message in result.stderr,
              "%s: %d %s" % (message, result.returncode, result.stderr[-200:]))
        after = {p: os.stat(p).st_mtime_ns for p in glob.glob(os.path.join(out, "*", "*", "*"))}
        check(tree(out) == contents and before == after,
              "%s: the tree was rewritten before the late level refused it" % message)
        archive = os.path.join(work, "late-%d.pmtiles" % number)
        result = run(binary, [*WEB, "--format", "pmtiles", "9-17", bad, archive], timeout=120)
        check(result.returncode == 1 and not os.path.exists(archive),
              "%s: an archive run" % message)


def recipe_test(binary, minutes, readme, work):
    with open(readme, encoding="utf-8") as f:
        recipes = re.findall(r"^```sh\n(.*?)^```", f.read(), flags=re.S | re.M)
    recipe = next(r for r in recipes if "current.json" in r)
    sandbox = os.path.join(work, "recipe")
    os.makedirs(os.path.join(sandbox, "build"))
    os.symlink(binary, os.path.join(sandbox, "build", "jamtiles"))
    with open(minutes[0], "rb") as f:
        data = f.read()
    with open(os.path.join(sandbox, "snapshot.xml"), "wb") as f:
        f.write(data[:len(data) // 2])  # truncated
    result = subprocess.run(["sh", "-c", recipe], cwd=sandbox, capture_output=True, text=True)
    check(result.returncode != 0, "the recipe exits 0 on a truncated snapshot")
    check(not os.path.exists(os.path.join(sandbox, "archives", "current.json")),
          "the recipe published a pointer to no archive")


def main():
    binary, series, readme = sys.argv[1:4]
    minutes = sorted(glob.glob(os.path.join(series, "minute-*.xml")))
    work = tempfile.mkdtemp(prefix="jamtiles-hostile-")
    try:
        for test in (fifo_test, symlink_test, foreign_names_test, run_files_test,
                     damaged_crc_test, failed_sync_test, archive_test, refused_values_test,
                     tile_json_test, late_failure_test):
            test(binary, minutes, work)
        recipe_test(binary, minutes, readme, work)
    finally:
        code = failures.report(work)
    print("hostile tree: %d failure(s)" % len(failures))
    return code


if __name__ == "__main__":
    sys.exit(main())
