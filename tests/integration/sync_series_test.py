#!/usr/bin/env python3
"""The update mode (--sync) on a series of snapshots a minute apart, on both grids, and
for vector tiles.

    sync_series_test.py JAMTILES SERIES_DIR

After each minute's --sync run the tree equals, byte for byte, a --sync run of that minute
into an empty directory; files whose bytes do not change keep their inode and mtime;
--expired lists exactly the tiles written with new content or removed; the change feed
(--changes) names the snapshot and lists exactly the files that changed or went, by kind,
and a client that missed five minutes learns from it every file that differs; the summary
says what happened. Hand edits (a truncated PNG, an edited JSON, a deleted file, a stale
stamp) and runs killed at random moments are all repaired by the next run. A second run
on a locked level fails at once; with --wait it waits.
"""
import fcntl
import glob
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

LOCK = ".jamtiles-lock-"
SPARE = ".jamtiles-spare-"  # replaced files, written into by the next run


def tree(root):
    """Every file of ours: relative path -> (bytes, inode, mtime_ns)."""
    files = {}
    for directory, _, names in os.walk(root):
        for name in names:
            if name.startswith((LOCK, SPARE)) or (name == "changes.json" and directory == root):
                continue
            path = os.path.join(directory, name)
            status = os.stat(path)
            with open(path, "rb") as f:
                files[os.path.relpath(path, root)] = (f.read(), status.st_ino, status.st_mtime_ns)
    return files


def tile_of(relative):
    stem = relative.rsplit(".", 1)[0]
    return stem


def snapshot_mark(path):
    """The id and time a run gives the snapshot: digest of its bytes, file time (UTC)."""
    with open(path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:32]
    when = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(int(os.stat(path).st_mtime)))
    return digest, when


def since(feed, seen):
    """What a client that saw snapshot `seen` learns from a change feed, as the viewer works
    it out: the files changed and removed since, or None (reload everything)."""
    runs = []
    if feed["id"] == seen:
        newest = feed["changes"][0]
        runs = [newest] if newest["since"] == seen else []
    else:
        for change in feed["changes"]:
            runs.append(change)
            if change["since"] == seen:
                break
        else:
            return None
    changed, removed = set(), set()
    for change in reversed(runs):
        for kind in ("png", "js", "mvt"):
            for name in change["changed"][kind]:
                changed.add(name)
                removed.discard(name)
            for name in change["removed"][kind]:
                removed.add(name)
                changed.discard(name)
    return changed, removed


def run(binary, args, check=True):
    result = subprocess.run([binary, *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True)
    if check and result.returncode != 0:
        raise RuntimeError("%s failed: %s" % (args, result.stderr))
    return result


class Failures(list):
    def check(self, condition, message):
        if not condition:
            self.append(message)


# The trees under test: (label, options).
KINDS = [
    ("3857", ["--grid", "3857"]),
    ("3395", ["--grid", "3395"]),
    ("3857 mvt", ["--grid", "3857", "--tiles", "mvt"]),
]


def image_extension(kind_args):
    return ".mvt" if "mvt" in kind_args else ".png"


def series_test(binary, minutes, kind, work, failures):
    grid, kind_args = kind
    out = os.path.join(work, "tree-%s" % grid.replace(" ", "-"))
    os.mkdir(out)
    grid_args = [*kind_args, "--threads", "4"]
    image = image_extension(kind_args)
    previous = {}
    history = []  # (snapshot id, tree, expired tiles) after each minute
    for minute, snapshot in enumerate(minutes):
        expired_file = os.path.join(work, "expired")
        summary_file = os.path.join(work, "summary.json")
        before = tree(out)
        run(binary, [*grid_args, "--sync", "--expired", expired_file, "--summary", summary_file,
                     "--changes", "9-17", snapshot, out])
        after = tree(out)
        with open(os.path.join(out, "changes.json")) as f:
            feed = json.load(f)
        fresh = os.path.join(work, "fresh-%d" % minute)
        os.mkdir(fresh)
        run(binary, [*grid_args, "--sync", "--changes", "9-17", snapshot, fresh])
        expected = tree(fresh)
        shutil.rmtree(fresh)
        if image == ".mvt":
            # Vector tiles carry no stamp: the synced tree is the plain run's tree.
            os.mkdir(fresh)
            run(binary, [*grid_args, "9-17", snapshot, fresh])
            # (tiles.json aside: the synced one names its change feed.)
            plain = {k: v[0] for k, v in tree(fresh).items() if k != "tiles.json"}
            shutil.rmtree(fresh)
            failures.check({k: v[0] for k, v in expected.items()
                            if not k.startswith(".jamtiles-held") and k != "tiles.json"} == plain,
                           "grid %s minute %d: the synced tree is not the plain run's" % (
                               grid, minute))
        label = "grid %s minute %d" % (grid, minute)
        failures.check(set(after) == set(expected), "%s: file lists differ: %s" % (
            label, sorted(set(after) ^ set(expected))[:5]))
        failures.check(all(after[k][0] == expected[k][0] for k in after if k in expected),
                       "%s: bytes differ from a fresh run" % label)
        kept = [k for k in after if k in before and before[k][0] == after[k][0]]
        moved = [k for k in kept if before[k][1:] != after[k][1:]]
        failures.check(not moved, "%s: unchanged files rewritten: %s" % (label, moved[:5]))
        changed = {tile_of(k) for k in set(before) | set(after)
                   if k not in ("tiles.json", "metadata.json") and (k not in before or k not in after or
                                             before[k][0] != after[k][0])}
        with open(expired_file) as f:
            listed = [line.strip() for line in f if line.strip()]
        failures.check(len(listed) == len(set(listed)), "%s: a tile listed twice" % label)
        failures.check(set(listed) == changed, "%s: --expired differs: extra %s, missing %s" % (
            label, sorted(set(listed) - changed)[:5], sorted(changed - set(listed))[:5]))
        # The change feed: this snapshot, and exactly the files that differ, by kind.
        mark = snapshot_mark(snapshot)
        newest = feed["changes"][0]
        failures.check((feed["id"], feed["time"]) == mark == (newest["id"], newest["time"]),
                       "%s: the feed names %s, not the snapshot %s" % (label, feed["id"], mark))
        failures.check(len(feed["changes"]) == min(minute + 1, 16),
                       "%s: the feed keeps %d changes" % (label, len(feed["changes"])))
        failures.check(newest["since"] == (history[-1][0] if history else None),
                       "%s: the change is since %s" % (label, newest["since"]))
        documents = ("tiles.json", "metadata.json")
        files_changed = {k for k in after if k not in documents and
                         (k not in before or before[k][0] != after[k][0])}
        files_removed = {k for k in before if k not in documents and k not in after}
        for kind in ("png", "js", "mvt"):
            want = {k for k in files_changed if k.endswith("." + kind)}
            failures.check(set(newest["changed"][kind]) == want,
                           "%s: changed %s differ: extra %s, missing %s" % (
                               label, kind, sorted(set(newest["changed"][kind]) - want)[:3],
                               sorted(want - set(newest["changed"][kind]))[:3]))
            want = {k for k in files_removed if k.endswith("." + kind)}
            failures.check(set(newest["removed"][kind]) == want,
                           "%s: removed %s differ" % (label, kind))
        listed_by_feed = {tile_of(k) for kind in ("png", "js", "mvt")
                          for k in newest["changed"][kind] + newest["removed"][kind]}
        failures.check(listed_by_feed == set(listed), "%s: the feed's tiles are not --expired's" % label)
        # A client that missed the last five minutes learns every file that differs since.
        # A client that missed the last five minutes learns the union of their expired tiles:
        # every file that differs since (a file changed and changed back may be among them),
        # each listed as what the tree now holds.
        history.append((mark[0], after, set(listed)))
        if len(history) > 5:
            seen_id, seen_tree, _ = history[-6]
            learned_changed, learned_removed = since(feed, seen_id)
            differ = {k for k in after if k not in documents and
                      (k not in seen_tree or seen_tree[k][0] != after[k][0])}
            gone = {k for k in seen_tree if k not in documents and k not in after}
            union = set().union(*(h[2] for h in history[-5:]))
            failures.check({tile_of(k) for k in learned_changed | learned_removed} == union,
                           "%s: five minutes missed: not the union of their tiles" % label)
            failures.check(differ <= learned_changed and gone <= learned_removed and
                           all(k in after for k in learned_changed) and
                           not any(k in after for k in learned_removed),
                           "%s: five minutes missed: the feed does not tell what differs" % label)
        failures.check(since(feed, "0" * 32) is None, "%s: an unknown snapshot must reload" % label)
        with open(summary_file) as f:
            summary = json.load(f)
        failures.check((summary["snapshot_id"], summary["snapshot_time"]) == mark,
                       "%s: the summary's snapshot" % label)
        failures.check(summary["status"] == "ok" and summary["exit_code"] == 0, label)
        failures.check(summary["tiles_written"] + summary["tiles_unchanged"] == summary["tiles"],
                       "%s: summary counts" % label)
        if minute > 0:
            images = [k for k in after if k.endswith(image)]
            same = [k for k in images if k in before and before[k][1:] == after[k][1:]]
            failures.check(same, "%s: no %s tile was left alone" % (label, image))
            print("%s: %d of %d %s tiles untouched, %d tiles expired" % (
                label, len(same), len(images), image, len(listed)))
        previous = after
    return out, previous


def repair_test(binary, snapshot, out, kind, failures):
    """Hand edits are found and mended by the next run."""
    grid, grid_args = kind
    image = image_extension(grid_args)
    pngs = sorted(glob.glob(os.path.join(out, "1[5-7]", "**", "*" + image), recursive=True))
    jsons = sorted(glob.glob(os.path.join(out, "1[5-7]", "**", "*.js"), recursive=True))
    with open(pngs[0], "r+b") as f:
        f.truncate(100)
    with open(pngs[1], "r+b") as f:
        data = bytearray(f.read())
        data[-20] ^= 0xFF  # inside the image data (the stamp chunk comes before it)
        f.seek(0)
        f.write(data)
    os.remove(pngs[2])
    if jsons:
        with open(jsons[0], "a") as f:
            f.write(" ")
        os.remove(jsons[1])
    fake = os.path.join(os.path.dirname(pngs[3]), "not-ours.txt")
    with open(fake, "w") as f:
        f.write("left alone")
    run(binary, [*grid_args, "--sync", "9-17", snapshot, out])
    fresh = out + "-repair-fresh"
    os.mkdir(fresh)
    run(binary, [*grid_args, "--sync", "9-17", snapshot, fresh])
    repaired = {k: v[0] for k, v in tree(out).items() if not k.endswith("not-ours.txt")}
    expected = {k: v[0] for k, v in tree(fresh).items()}
    failures.check(repaired == expected, "grid %s: hand edits not repaired" % grid)
    failures.check(os.path.exists(fake), "grid %s: a file not ours was removed" % grid)
    os.remove(fake)
    shutil.rmtree(fresh)


def kill_test(binary, minutes, out, kind, failures, rng):
    """Runs killed at random moments, then one more run: the right tree."""
    grid = kind[0]
    grid_args = [*kind[1], "--threads", "8"]
    for attempt in range(20):
        snapshot = minutes[rng.randrange(len(minutes))]
        process = subprocess.Popen([binary, *grid_args, "--sync", "9-17", snapshot, out],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, 0.25))
        process.send_signal(signal.SIGKILL)
        process.wait()
    last = minutes[-1]
    run(binary, [*grid_args, "--sync", "9-17", last, out])
    fresh = out + "-kill-fresh"
    os.mkdir(fresh)
    run(binary, [*grid_args, "--sync", "9-17", last, fresh])
    got = {k: v[0] for k, v in tree(out).items()}
    want = {k: v[0] for k, v in tree(fresh).items()}
    failures.check(got == want, "grid %s: tree after kills differs: %s" % (
        grid, sorted(set(got) ^ set(want))[:5] or "bytes"))
    shutil.rmtree(fresh)


def reader_test(binary, minutes, work, failures):
    """A replaced file is kept as a spare and written into by a later run, but never while
    a reader holds it open: what the reader reads stays the tile it opened."""
    out = os.path.join(work, "readers")
    os.mkdir(out)
    args = ["--grid", "3857", "--threads", "4", "--sync", "13-17"]
    run(binary, [*args, minutes[0], out])
    run(binary, [*args, minutes[1], out])  # replaced files become spares
    tiles = sorted(glob.glob(os.path.join(out, "1[67]", "*", "*.js")))
    held = {}
    for path in tiles:
        f = open(path, "rb")
        held[path] = (f, f.read(), os.fstat(f.fileno()).st_ino)
    inodes = {os.stat(p).st_ino for p in glob.glob(os.path.join(out, "*", "*", "*"))}
    spares = {os.stat(p).st_ino for p in glob.glob(os.path.join(out, "*", "*", SPARE + "*"))}
    try:
        for minute in minutes[2:6]:
            run(binary, [*args, minute, out])
        changed = 0
        for path, (f, data, inode) in held.items():
            f.seek(0)
            if f.read() != data:
                failures.append("readers: %s changed under a reader holding it open" % path)
                break
            changed += not os.path.exists(path) or os.stat(path).st_ino != inode
        failures.check(changed > len(held) // 2, "readers: the held tiles were not replaced")
    finally:
        for f, _, _ in held.values():
            f.close()
    # Spares are written into: the tree's files now include inodes of the files spared.
    now = {os.stat(p).st_ino for p in glob.glob(os.path.join(out, "*", "*", "*.*"))}
    reused = len(now & spares - inodes)
    failures.check(reused > 0 or not spares, "readers: no spare was written into (%d spares)" % len(spares))
    print("readers: %d files held open stayed whole; %d spares written into" % (len(held), reused))


def holds_lock(path):
    """Whether another process holds the flock of the lock file at path."""
    with open(path, "rb") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return True
        fcntl.flock(f, fcntl.LOCK_UN)
        return False


def lock_test(binary, snapshot, work, failures):
    """A run holding zoom 12's lock keeps a second one out; --wait waits for it."""
    out = os.path.join(work, "locked")
    os.mkdir(out)
    # The minute's jams a thousand times over: a run that reads for a while, and is stopped
    # while it holds its locks.
    with open(snapshot, encoding="utf-8") as f:
        text = f.read()
    start, end = text.index("<jam "), text.rindex("</jams>")
    slow = os.path.join(work, "slow.xml")
    with open(slow, "w", encoding="utf-8") as f:
        f.write(text[:start] + text[start:end] * 1000 + text[end:])
    lock = os.path.join(out, LOCK + "12")
    # With --wait, since the probe below takes the lock for an instant when it is free.
    first = subprocess.Popen([binary, "--sync", "--wait", "12", slow, out],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 10
    while first.poll() is None and time.monotonic() < deadline:
        if os.path.exists(lock) and holds_lock(lock):
            first.send_signal(signal.SIGSTOP)
            break
        time.sleep(0.001)
    held = first.poll() is None and holds_lock(lock)
    failures.check(held, "the first run was not caught holding zoom 12's lock")
    if not held:
        first.kill()
        first.wait()
        return
    second = run(binary, ["--sync", "9-17", snapshot, out], check=False)
    failures.check(second.returncode == 1, "a second run on a locked level did not fail")
    failures.check("Zoom 12 of %s is being written by another run." % out in second.stderr,
                   "the second run's message: %r" % second.stderr)
    other = run(binary, ["--sync", "13-17", snapshot, out], check=False)
    failures.check(other.returncode == 0, "a run on other levels was kept out")
    waiting = subprocess.Popen([binary, "--sync", "--wait", "12", snapshot, out],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    failures.check(waiting.poll() is None, "--wait did not wait")
    first.send_signal(signal.SIGCONT)
    failures.check(first.wait(timeout=30) == 0, "the first run failed")
    failures.check(waiting.wait(timeout=30) == 0, "the waiting run failed")


def main():
    binary, series = sys.argv[1], sys.argv[2]
    minutes = sorted(glob.glob(os.path.join(series, "minute-*.xml")))
    work = tempfile.mkdtemp(prefix="jamtiles-sync-")
    failures = Failures()
    rng = random.Random(5)
    try:
        for kind in KINDS:
            out, _ = series_test(binary, minutes, kind, work, failures)
            repair_test(binary, minutes[-1], out, kind, failures)
            kill_test(binary, minutes, out, kind, failures, rng)
        reader_test(binary, minutes, work, failures)
        lock_test(binary, minutes[0], work, failures)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
