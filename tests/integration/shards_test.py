#!/usr/bin/env python3
"""N processes with --shard K/N over one tree write exactly the files of one run.

    shards_test.py JAMTILES SNAPSHOT.xml SERIES_DIR

- Both grids, PNG and vector tiles: 1, 3 and 8 shards run side by side into one directory
  give the files, byte for byte, of one run without --shard.
- The update mode, PNG and vector trees: a series minute synced by 3 shards over a tree the
  shards synced the minute before equals one --sync run doing the same, and the shards' --expired lists
  together are that run's list.
- The locks: shards of one tree run side by side; a run without --shard waits for them
  (here: fails at once), and one shard does not run twice.
"""
import fcntl
import filecmp
import glob
import os
import subprocess
import sys
import tempfile

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def files(root):
    """Every file of the tree but the locks and the update mode's spare files."""
    found = []
    for directory, names, entries in os.walk(root):
        names[:] = [n for n in names if n != ".jamtiles-held"]
        found += [os.path.relpath(os.path.join(directory, n), root) for n in entries
                  if not n.startswith((".jamtiles-lock-", ".jamtiles-spare-"))]
    return sorted(found)


def same_tree(a, b, what):
    listed_a, listed_b = files(a), files(b)
    if listed_a != listed_b:
        failures.append("%s: file lists differ (%d, %d; first %s)" % (
            what, len(listed_a), len(listed_b),
            sorted(set(listed_a) ^ set(listed_b))[:3]))
        return
    _, mismatch, errors = filecmp.cmpfiles(a, b, listed_a, shallow=False)
    check(not mismatch and not errors, "%s: files differ: %s" % (what, (mismatch + errors)[:3]))


def run_shards(binary, options, snapshot, out, count, expired=None):
    processes = []
    for k in range(count):
        extra = ["--expired", "%s.%d" % (expired, k)] if expired else []
        processes.append(subprocess.Popen(
            [binary] + options + extra + ["--threads", "1", "--shard", "%d/%d" % (k, count),
                                          "9-17", snapshot, out],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
    for process in processes:
        _, error = process.communicate()
        check(process.returncode == 0, "a shard failed: %s" % error.decode()[-300:])


def main():
    binary, snapshot, series = sys.argv[1:4]
    minutes = sorted(glob.glob(os.path.join(series, "minute-*.xml")))
    work = tempfile.mkdtemp(prefix="jamtiles-shards-")

    for label, options in (("default grid", ["--grid", "3395"]), ("web grid", ["--grid", "3857"]),
                           ("vector tiles", ["--grid", "3857", "--tiles", "mvt"])):
        whole = os.path.join(work, "whole")
        os.mkdir(whole)
        subprocess.run([binary] + options + ["--threads", "2", "9-17", snapshot, whole],
                       check=True, stdout=subprocess.DEVNULL)
        for count in (1, 3, 8):
            sharded = os.path.join(work, "sharded-%d" % count)
            os.mkdir(sharded)
            run_shards(binary, options, snapshot, sharded, count)
            same_tree(whole, sharded, "%s, %d shard(s)" % (label, count))
            subprocess.run(["rm", "-rf", sharded])
        subprocess.run(["rm", "-rf", whole])

    # The update mode over a series, PNG and vector trees.
    for label, sync in (("--sync --tiles mvt", ["--sync", "--grid", "3857", "--tiles", "mvt"]),
                        ("--sync", ["--sync", "--grid", "3857"])):
        name = "mvt" if "mvt" in sync else "png"
        one, shards = (os.path.join(work, "sync-one-" + name),
                       os.path.join(work, "sync-shards-" + name))
        os.mkdir(one)
        os.mkdir(shards)
        for minute in minutes[:2]:
            subprocess.run([binary] + sync + ["--expired", os.path.join(work, "expired"),
                                              "9-17", minute, one],
                           check=True, stdout=subprocess.DEVNULL)
            run_shards(binary, sync, minute, shards, 3, os.path.join(work, "expired-shard"))
        same_tree(one, shards, "%s, 3 shards, after two minutes" % label)
        with open(os.path.join(work, "expired")) as f:
            expected = sorted(f.read().split())
        listed = []
        for k in range(3):
            with open(os.path.join(work, "expired-shard.%d" % k)) as f:
                listed += f.read().split()
        check(sorted(listed) == expected and expected,
              "%s: the shards' expired lists are the run's (%d, %d)" % (
                  label, len(listed), len(expected)))
    # Locks (on the PNG tree, the loop's last): a shard holds level 13 shared (like the
    # others) and its own lock.
    base = os.path.join(shards, ".jamtiles-lock-13")
    with open(base, "a") as other_shard:
        fcntl.flock(other_shard, fcntl.LOCK_SH)
        result = subprocess.run([binary] + sync + ["--shard", "1/3", "13", minutes[1], shards],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        check(result.returncode == 0, "a shard runs beside another: %s" % result.stderr[-200:])
        result = subprocess.run([binary] + sync + ["13", minutes[1], shards],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        check(result.returncode == 1 and b"is being written by another run" in result.stderr,
              "a run without --shard does not run beside shards: %r" % result.stderr[-200:])
    with open(base + ".1-of-3", "a") as same_shard:
        fcntl.flock(same_shard, fcntl.LOCK_EX)
        result = subprocess.run([binary] + sync + ["--shard", "1/3", "13", minutes[1], shards],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        check(result.returncode == 1, "one shard does not run twice")
    subprocess.run(["rm", "-rf", work])
    for failure in failures:
        print("FAIL " + failure)
    print("shards: %d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
